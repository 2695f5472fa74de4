// Throughput of the HTML tag scanner alone and of the whole link extraction (file
// reading included) on generated pages of several megabytes. Run by hand:
//   html_bench [--benchmark_filter=...]
// Each result carries an "MB/s" counter (megabytes of HTML per second).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "html-parse.h"
#include "html-url.h"
#include "options.h"

namespace {

// The three generators of ordinary pages append whole blocks until the text reaches this many
// bytes, so each page ends a little above 8,000,000. hostile_page keeps its own sizes.
constexpr size_t page_size = 8 * 1000 * 1000;

const char* const words[] = {"the",   "retriever", "follows", "links",   "in",    "pages",
                             "which", "it",        "fetches", "and",     "saves", "them",
                             "to",    "local",     "files",   "quietly", "while", "running"};

// Joins n words with single blanks; n of 0 gives an empty text. It takes one number from the
// caller's generator for each word, so an added or removed call changes what the rest of the page
// holds.
std::string sentence(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        // rng() is unsigned, so the remainder is a valid index, 0 to 17 for the 18 words.
        s += words[rng() % std::size(words)];
    }
    return s;
}

// Mostly prose: paragraphs with a few inline tags and a link now and then.
std::string text_heavy_page() {
    // The fixed seed gives the same page in each run of the program, so figures from different
    // runs measure the same input.
    std::mt19937 rng(1);
    std::string s = "<!DOCTYPE html>\n<html><head><title>Text</title></head><body>\n";
    while (s.size() < page_size) {
        s += "<p>" + sentence(rng, 60) + " <em>" + sentence(rng, 3) + "</em> " + sentence(rng, 40);
        // One paragraph in four, on average, gets a link to doc0.html up to doc999.html.
        if (rng() % 4 == 0)
            s += " <a href=\"doc" + std::to_string(rng() % 1000) + ".html\">" + sentence(rng, 2) +
                 "</a>";
        s += ".</p>\n";
    }
    return s + "</body></html>\n";
}

// Navigation lists, image galleries and tables of links.
std::string link_heavy_page() {
    std::mt19937 rng(2);
    // The base element makes relative links resolve against /site/ instead of the page address
    // that BM_html_file_links passes in.
    std::string s = "<html><head><base href=\"http://example.com/site/\">"
                    "<link rel=\"stylesheet\" href=\"style.css\"></head><body><ul>\n";
    while (s.size() < page_size) {
        int n = static_cast<int>(rng() % 100000);
        // The second link is in single quotes and holds an entity, so its value also needs
        // decoding.
        s += "<li><a href=\"/section/" + std::to_string(n) + "/index.html\">" + sentence(rng, 2) +
             "</a> <a href='http://other.example.org/p?id=" + std::to_string(n) +
             "&amp;x=1'>more</a></li>\n";
        // About a third of the rounds add a cell whose background, src and lowsrc are three more
        // wanted values.
        if (n % 3 == 0)
            s += "<td background=\"bg.png\"><img src=\"img/" + std::to_string(n) +
                 ".png\" lowsrc=\"img/s" + std::to_string(n) + ".png\" alt=\"pic\"></td>\n";
    }
    return s + "</ul></body></html>\n";
}

// Modern markup: many attributes per tag, few of them links.
std::string attribute_heavy_page() {
    std::mt19937 rng(3);
    std::string s = "<html><body>\n";
    while (s.size() < page_size) {
        int n = static_cast<int>(rng() % 100000);
        // One block mixes double-quoted, single-quoted, unquoted and valueless attributes. Of
        // their names only src and name are in wanted_attributes, so most of the reading serves
        // attributes that are then dropped.
        s += "<div class=\"card card-" + std::to_string(n % 7) + " shadow\" id=\"c" +
             std::to_string(n) + "\" data-index=" + std::to_string(n) + " data-title='" +
             sentence(rng, 3) +
             "' style=\"margin: 0 auto; color: #333\" aria-hidden=false tabindex=-1>"
             "<img class=thumb width=\"120\" height=\"80\" loading=lazy decoding=async "
             "xml:lang=en src=\"/t/" +
             std::to_string(n) + ".jpg\" alt=\"thumbnail\"/><span title=\"" + sentence(rng, 4) +
             "\" hidden>" + sentence(rng, 5) +
             "</span><input type=checkbox checked disabled name=\"c" + std::to_string(n) +
             "\"></div>\n";
    }
    return s + "</body></html>\n";
}

// A page of a million unterminated anchors, then tags abandoned late, long unquoted
// values read again by the tags inside them, unterminated comments and quoted values
// that run over lines.
std::string hostile_page() {
    std::string s;
    // Each repeat is 11 bytes long, so 11,000,000 bytes hold exactly 1,000,000 anchors.
    while (s.size() < 11 * 1000 * 1000)
        s += "<a href=\"x\n";
    // The unquoted value of each x is itself the start of a tag. A plain walk reads the first tag
    // up to the closing slash, gives it up there, and does the same for each of the roughly
    // 400,000 tags inside it, so its work grows with the square of the length.
    std::string more = "<a ";
    while (more.size() < 2 * 1000 * 1000)
        more += "x=<a ";
    s += more + "/";
    // Wanted values that all run to the same place, in tags abandoned at the end.
    std::string runs;
    // The value of href has no quotes and stops at white space, which first comes before the final
    // slash. Each of these values therefore spans the rest of the run, and copying them all would
    // be quadratic.
    while (runs.size() < 2 * 1000 * 1000)
        runs += "<a:x=\"\"href=y";
    s += runs + " /";
    // The last 3 MB or so. The quote is still open at the line break, and the '>' after it gives
    // the tag up.
    while (s.size() < 18 * 1000 * 1000)
        s += "<!-- <a x='\n>";
    return s;
}

// The wanted names of the link extraction.
const html_name_list wanted_tags = {
    "a",   "applet", "area",  "base", "bgsound", "body",    "embed",  "fig",   "frame", "iframe",
    "img", "input",  "layer", "link", "meta",    "overlay", "script", "table", "td",    "th"};
// Repeated names do not change which attributes are wanted: the 23 entries hold 9 different names.
const html_name_list wanted_attributes = {
    "rel",        "http-equiv", "name", "content", "href",       "code",       "href",      "src",
    "background", "src",        "src",  "src",     "src",        "href",       "lowsrc",    "src",
    "src",        "src",        "src",  "src",     "background", "background", "background"};

// The text stays in memory for the tag walk and for the byte counts; the file holds the same bytes
// for the run that includes reading.
struct page {
    std::string name;
    std::string text;
    std::string file;
};

// Builds the pages and writes their files on the first call; later calls return the same vector.
// Its order is the index that the benchmarks take as their argument.
std::vector<page>& pages() {
    static std::vector<page> all = [] {
        std::vector<page> v = {{"text_heavy", text_heavy_page(), ""},
                               {"link_heavy", link_heavy_page(), ""},
                               {"attribute_heavy", attribute_heavy_page(), ""},
                               {"hostile", hostile_page(), ""}};
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char dir[] = "/tmp/vrelt-html-bench-XXXXXX";
        if (!mkdtemp(dir)) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        for (page& p : v) {
            p.file = std::string(dir) + "/" + p.name + ".html";
            // The temporary stream is flushed and closed at the end of the statement. Binary mode
            // keeps the file as long as p.text, on which the throughput figures rest.
            std::ofstream(p.file, std::ios::binary) << p.text;
        }
        static std::string directory = dir;
        std::atexit([] {
            for (const page& p : pages())
                std::remove(p.file.c_str());
            rmdir(directory.c_str());
        });
        return v;
    }();
    return all;
}

// Adds one for the tag and one for each attribute reported with it. The closure has to point to an
// int64_t.
void count_tag(const html_tag& tag, void* closure) {
    *static_cast<int64_t*>(closure) += tag.attribute_count + 1;
}

void BM_html_walk_tags(benchmark::State& state) {
    // Fetching the page before the loop keeps its generation out of the measured time.
    const page& p = pages()[static_cast<size_t>(state.range(0))];
    state.SetLabel(p.name);
    int64_t reported = 0;
    for (auto _ : state) {
        html_walk_tags(p.text, &wanted_tags, &wanted_attributes, count_tag, &reported);
        benchmark::DoNotOptimize(reported);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.text.size()));
    // kIsRate divides the value by the measured time: 10 iterations over 8,000,000 bytes in 0.1 s
    // are 80 MB and show as 800 MB/s.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                    static_cast<double>(p.text.size()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

void BM_html_file_links(benchmark::State& state) {
    const page& p = pages()[static_cast<size_t>(state.range(0))];
    state.SetLabel(p.name);
    options_set_defaults();
    size_t links = 0;
    for (auto _ : state) {
        // The list is built and destroyed inside the loop, so its allocation and release count as
        // part of the extraction.
        link_list l = html_file_links(p.file, "http://example.com/dir/page.html", 0, nullptr);
        links = l.size();
        benchmark::DoNotOptimize(l.data());
    }
    state.counters["links"] = static_cast<double>(links);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.text.size()));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                    static_cast<double>(p.text.size()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

// The arguments 0 to 3 index pages(), so a page added there is measured only once the upper bound
// is raised here and below.
BENCHMARK(BM_html_walk_tags)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_html_file_links)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
