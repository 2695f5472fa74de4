// Host-name look-up through caches that live for the whole run, the
// canonical name of a host, the same-host test of two URLs and the domain
// tests of the domains and excludedomains options.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

struct url_record;

// Creates the caches empty (also empties them when they exist).
void host_caches_init();
// Frees the caches (the negative cache of realhost too).
void host_caches_free();

// The IPv4 address of a host name or dotted quad: 1 found (addr set, network
// byte order), 0 not found (resolver_last_error() tells why). Successful
// look-ups are cached; failures are not, so a later call asks again.
int host_resolve_ipv4(in_addr& addr, const std::string& host);

// The host's canonical lower-case name: the name under which its address was
// first seen, else its own name lower-cased. A name that did not resolve is
// remembered and not looked up again during the run.
std::string realhost(std::string_view host);

// 1 when the two URL texts name the same host, else 0.
int urls_on_same_host(std::string_view url1, std::string_view url2);

// 1 when the record's host passes the domains and excludedomains options.
int host_domain_allowed(const url_record& u);

// 1 when some entry is a suffix of the host name, ignoring case (no label
// boundary is needed; an empty entry matches every host).
int host_suffix_listed(const std::vector<std::string>& list, std::string_view host);

// "Host not found" for the resolver codes 1 to 4, else "Unknown error".
const char* resolver_error_text(int code);

// The resolver's error code of the last failed look-up (as h_errno; also
// stored in h_errno).
int resolver_last_error();

// The resolver behind the caches; tests replace it to count look-ups and to
// give names addresses without DNS.
struct host_resolver {
    // The first IPv4 address of a name; none when it does not resolve, with
    // the resolver's error code in *error.
    std::function<std::optional<in_addr>(const std::string& name, int* error)> by_name;
    // Whether a reverse look-up of the address succeeds.
    std::function<bool(in_addr addr, int* error)> by_address;
};
// Installs a resolver; one with empty functions restores the system's.
void host_resolver_set(host_resolver resolver);
