// Root's filter of the daemon's metrics file (metrics_filter), the one
// root-run parser of data the daemon's user controls, against a plain
// reference written with regular expressions: the same samples chosen, in
// the same order, or the same refusal; and what passes passes again
// unchanged. Any difference aborts.
#include "metrics.h"
#include "metrics_copy.h"

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

namespace {

// The samples the filter should keep, one line each, or "" for a refusal.
std::string reference(const std::string& text)
{
    // The tail is "[^\n]*", not ".*": a regular expression's dot stops at a
    // carriage return, which the filter reads as any other byte.
    static const std::regex sample(
        R"(^(zorvid_[a-z_]+)(\{version="[0-9A-Za-z.+~:_-]{1,80}",revision="[0-9A-Za-z.+~:_-]{1,80}"\})? ([^ ]*)( [^\n]*)?$)");
    static const std::regex value(R"(-?[0-9]+(\.[0-9]+)?)");
    std::string chosen[METRIC_FAMILY_COUNT];
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        std::smatch m;
        if (!std::regex_match(line, m, sample)) {
            continue;
        }
        for (std::size_t i = 0; i < METRIC_FAMILY_COUNT; ++i) {
            const bool labelled = std::strcmp(METRIC_FAMILIES[i].name, BUILD_INFO_FAMILY) == 0;
            if (m[1] != METRIC_FAMILIES[i].name || m[2].matched != labelled) {
                continue;
            }
            const std::string v = m[3];
            if (v.size() > 40 || !std::regex_match(v, value)) {
                return ""; // a value node_exporter refuses: the file is refused
            }
            if (!m[4].matched && chosen[i].empty()) {
                chosen[i] = line + "\n";
            }
        }
    }
    std::string kept;
    bool heartbeat = false;
    for (std::size_t i = 0; i < METRIC_FAMILY_COUNT; ++i) {
        kept += chosen[i];
        heartbeat =
            heartbeat || (!chosen[i].empty() &&
                          std::strcmp(METRIC_FAMILIES[i].name, "zorvid_heartbeat_timestamp_seconds") == 0);
    }
    return heartbeat ? kept : ""; // no heartbeat: refused
}

// The sample lines of a copy: those not starting with '#', less the stamp.
std::string samples(const std::string& copy)
{
    std::string kept;
    std::size_t start = 0;
    while (start < copy.size()) {
        const std::size_t nl = copy.find('\n', start);
        const std::string line = copy.substr(start, nl - start + 1);
        start = nl + 1;
        if (line[0] != '#' && line.rfind(COPY_STAMP_FAMILY, 0) != 0) {
            kept += line;
        }
    }
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    char out[METRICS_COPY_MAX];
    std::size_t length = 0;
    const char* why = nullptr;
    const bool taken = metrics_filter(text.data(), text.size(), 1700000000, out, sizeof out, &length, &why);
    const std::string want = reference(text);
    if (taken != !want.empty()) {
        abort();
    }
    if (!taken) {
        return 0;
    }
    const std::string copy(out, length);
    if (samples(copy) != want) {
        abort();
    }
    // What passed passes again, the same.
    char again[METRICS_COPY_MAX];
    std::size_t again_length = 0;
    if (!metrics_filter(out, length, 1700000000, again, sizeof again, &again_length, &why) ||
        std::string(again, again_length) != copy) {
        abort();
    }
    return 0;
}
