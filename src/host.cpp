/*
 * Resolves host names to IPv4 addresses, decides whether two names mean the same host, and checks
 * hosts against the domain lists. The first name resolved to an address becomes the master for
 * that address, and later names with the same address are mapped to it. host_resolve_ipv4 and
 * realhost consult these maps before asking the resolver, and both record what they learn, so the
 * outcome depends on the order in which names are seen. Caches, resolver hooks and the last error
 * are shared by all calls without a lock, so calls must not overlap.
 */
#include "host.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <arpa/inet.h>
#include <netdb.h>

#include "log.h"
#include "utils.h"
#include "options.h"
#include "url.h"

namespace {

// Each master named in slave_master is also a key of name_address, because entries are added but
// never removed singly. Lookups rely on this to get from a later name to its address in two steps.
struct host_caches {
    // lower-cased name -> dotted quad: the first name under which an address was seen
    std::unordered_map<std::string, std::string> name_address;
    // dotted quad -> lower-cased name: the reverse of name_address
    std::unordered_map<std::string, std::string> address_name;
    // lower-cased later name of a known address -> the first name of that address
    std::unordered_map<std::string, std::string> slave_master;
    // lower-cased names that realhost could not resolve
    std::unordered_set<std::string> unresolved;
};

std::unique_ptr<host_caches> caches;
host_resolver resolver;
int last_error = 0;

// Creates the caches on demand, so lookups work before host_caches_init and after
// host_caches_free.
host_caches& the_caches() {
    if (!caches)
        caches = std::make_unique<host_caches>();
    return *caches;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::string dotted(in_addr addr) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// A dotted quad (as inet_addr reads it; all ones is taken as a name).
bool dotted_quad(const std::string& text, in_addr& addr) {
    // inet_addr also reads shortened, octal and hexadecimal forms, so such texts count as
    // addresses and not as names.
    in_addr_t a = inet_addr(text.c_str());
    if (a == INADDR_NONE)
        return false;
    addr.s_addr = a;
    return true;
}

void set_error(int code) {
    last_error = code;
    // h_errno is set as well, so that failures of a hook, or a reply without a usable address,
    // show there too.
    h_errno = code;
}

std::optional<in_addr> system_by_name(const std::string& name, int* error) {
    hostent* h = gethostbyname(name.c_str());
    if (!h) {
        *error = h_errno;
        return std::nullopt;
    }
    assert(h->h_length == 4 && "hptr->h_length == 4");
    // With NDEBUG the assert is gone and this test alone guards the four-byte copy. An empty
    // address list is reported as NO_DATA as well.
    if (h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list[0]) {
        *error = NO_DATA;
        return std::nullopt;
    }
    in_addr addr{};
    // The hostent is static storage that a later lookup may overwrite, so the address is copied
    // out at once. Only the first one is used.
    std::memcpy(&addr, h->h_addr_list[0], 4);
    return addr;
}

// Tells only whether the address has a name; the name itself is not passed on.
bool system_by_address(in_addr addr, int* error) {
    hostent* h = gethostbyaddr(&addr, sizeof addr, AF_INET);
    if (!h)
        *error = h_errno;
    return h != nullptr;
}

std::optional<in_addr> look_up_name(const std::string& name) {
    int error = 0;
    std::optional<in_addr> result =
        resolver.by_name ? resolver.by_name(name, &error) : system_by_name(name, &error);
    // The error is stored on failure only, so after a success resolver_last_error still gives the
    // code of an earlier failure.
    if (!result)
        set_error(error);
    return result;
}

bool look_up_address(in_addr addr) {
    int error = 0;
    bool ok =
        resolver.by_address ? resolver.by_address(addr, &error) : system_by_address(addr, &error);
    if (!ok)
        set_error(error);
    return ok;
}

// Records a resolved name with the dotted text of its first address.
void host_cache_record(const std::string& name, const std::string& address) {
    host_caches& c = the_caches();
    std::string lname = lower(name);
    // If one.example was recorded first and two.example has the same address, two.example goes
    // into slave_master pointing to one.example, and name_address gets no entry for it.
    auto known = c.address_name.find(address);
    if (known != c.address_name.end()) {
        if (lname == known->second)
            return;
        log_debug("Mapping %s to %s in host_slave_master_map.\n", lname.c_str(),
                  known->second.c_str());
        c.slave_master.emplace(lname, known->second);
        return;
    }
    c.name_address.emplace(lname, address);
    c.address_name.emplace(address, lname);
    log_debug("Caching %s <-> %s\n", lname.c_str(), address.c_str());
}

} // namespace

void host_caches_init() {
    caches = std::make_unique<host_caches>();
}

void host_caches_free() {
    caches.reset();
}

int resolver_last_error() {
    return last_error;
}

void host_resolver_set(host_resolver r) {
    // A hook left empty makes the matching lookup use the system resolver.
    resolver = std::move(r);
}

int host_resolve_ipv4(in_addr& addr, const std::string& host) {
    // A numeric address needs neither cache nor resolver and is not recorded. On failure further
    // down, addr is left as it was.
    if (dotted_quad(host, addr))
        return 1;
    host_caches& c = the_caches();
    std::string lname = lower(host);
    if (auto it = c.name_address.find(lname); it != c.name_address.end()) {
        log_debug("Found %s in host_name_address_map: %s\n", lname.c_str(), it->second.c_str());
        inet_pton(AF_INET, it->second.c_str(), &addr);
        return 1;
    }
    if (auto it = c.slave_master.find(lname); it != c.slave_master.end()) {
        auto master = c.name_address.find(it->second);
        assert(master != c.name_address.end() && "addr_text != NULL");
        log_debug("Found %s as slave of %s -> %s\n", lname.c_str(), it->second.c_str(),
                  master->second.c_str());
        inet_pton(AF_INET, master->second.c_str(), &addr);
        return 1;
    }
    // The unresolved set is not consulted here, so a name that failed before is looked up again.
    std::optional<in_addr> found = look_up_name(lname);
    if (!found)
        return 0;
    addr = *found;
    host_cache_record(host, dotted(addr));
    return 1;
}

// Gives the lower-cased master name of the host, or its own lower-cased name when it is the master
// itself or cannot be resolved.
std::string realhost(std::string_view host) {
    host_caches& c = the_caches();
    std::string lname = lower(host);
    log_debug("Checking for %s in host_name_address_map.\n", lname.c_str());
    if (c.name_address.count(lname)) {
        log_debug("Found; %s was already used, by that name.\n", lname.c_str());
        return lname;
    }
    log_debug("Checking for %s in host_slave_master_map.\n", lname.c_str());
    if (auto it = c.slave_master.find(lname); it != c.slave_master.end()) {
        log_debug("Found; %s was already used, by the name %s.\n", lname.c_str(),
                  it->second.c_str());
        return it->second;
    }
    // Looked at after the two maps because host_resolve_ipv4 may have resolved the name since it
    // was put here.
    if (c.unresolved.count(lname))
        return lname;
    log_debug("First time I hear about %s by that name; looking it up.\n", lname.c_str());
    std::string name(host);
    in_addr addr{};
    if (dotted_quad(name, addr)) {
        // An address without a name counts as unresolved and stands for itself. The reverse lookup
        // is only a check: what gets recorded below is the text as given.
        if (!look_up_address(addr)) {
            c.unresolved.insert(lname);
            return lname;
        }
    } else if (std::optional<in_addr> found = look_up_name(lname)) {
        addr = *found;
    } else {
        c.unresolved.insert(lname);
        return lname;
    }
    host_cache_record(name, dotted(addr));
    log_debug("Checking again for %s in host_slave_master_map.\n", lname.c_str());
    // Recording made the name either a master or a later name of a known address; only in the
    // second case is it found here.
    if (auto it = c.slave_master.find(lname); it != c.slave_master.end()) {
        log_debug("Found; %s was already used, by the name %s.\n", lname.c_str(),
                  it->second.c_str());
        return it->second;
    }
    return lname;
}

namespace {

std::string_view url_host_part(std::string_view url) {
    std::string_view rest = url.substr(scheme_prefix_length(url));
    rest.remove_prefix(user_info_length(rest));
    return rest.substr(0, rest.find_first_of(":/"));
}

} // namespace

int urls_on_same_host(std::string_view url1, std::string_view url2) {
    std::string h1(url_host_part(url1));
    std::string h2(url_host_part(url2));
    log_debug("Comparing hosts %s and %s...\n", h1.c_str(), h2.c_str());
    if (equal_nocase(h1, h2)) {
        log_debug("They are quite alike.\n");
        return 1;
    }
    // The simple check ends here, before realhost, which may have to ask the resolver.
    if (opt.simplehostcheck) {
        log_debug("Since checking is simple, I'd say they are not the same.\n");
        return 0;
    }
    std::string r1 = realhost(h1);
    std::string r2 = realhost(h2);
    if (equal_nocase(r1, r2)) {
        log_debug("They are alike, after realhost()->%s.\n", r1.c_str());
        return 1;
    }
    log_debug("They are not the same (%s, %s).\n", r1.c_str(), r2.c_str());
    return 0;
}

int host_domain_allowed(const url_record& u) {
    // An empty list must be skipped, since host_suffix_listed would give 0 and bar every host. A
    // host on both lists is refused.
    if (!opt.domains.empty() && !host_suffix_listed(opt.domains, u.host))
        return 0;
    if (!opt.excludedomains.empty() && host_suffix_listed(opt.excludedomains, u.host))
        return 0;
    return 1;
}

int host_suffix_listed(const std::vector<std::string>& list, std::string_view host) {
    for (const std::string& entry : list) {
        if (entry.size() > host.size())
            continue;
        if (equal_nocase(entry, host.substr(host.size() - entry.size())))
            return 1;
    }
    return 0;
}

const char* resolver_error_text(int code) {
    // Codes 1 to 4 share one text; others, including the 0 left when a hook fails without giving a
    // code, are unknown.
    return code >= 1 && code <= 4 ? "Host not found" : "Unknown error";
}
