#pragma once
// One spdlog logger per target (a module path such as "korvel_bridge::usb"), all
// writing to standard error in one record format, each at the level the filter gives
// its target. Records reach standard error through a writer thread, so logging never
// waits for the log's reader.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace logging {

// A parsed log filter: comma-separated directives `LEVEL`, `TARGET=LEVEL` or `TARGET`
// (meaning trace). A target covers its own path and every path below it; the most
// specific directive wins; targets no directive covers are off.
class Filter {
public:
    // Every target at info and above: the rule when no filter is set.
    static Filter info_everywhere();
    // Parses `text`; each invalid directive adds one warning text and is ignored.
    static Filter parse(std::string_view text, std::vector<std::string>& warnings);

    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    struct Directive {
        std::optional<std::string> target;  // none: the default for every target
        spdlog::level::level_enum level;
    };
    std::vector<Directive> directives_;
};

enum class ColorMode { automatic, always, never };

// Installs the standard-error sink with the record format and the filter, for the
// loggers made so far and those made later. `filter` is the value of the filter
// variable, none when it is unset; `style` is the colour setting (auto, always,
// never), read only when a filter is set. Invalid directives are reported on
// standard error. When JOURNAL_STREAM names standard error, records carry their
// syslog priority for the journal.
void install(std::optional<std::string_view> filter, std::optional<std::string_view> style);

// Writes out the records logged so far, waiting half a second at most for a reader that
// has stopped; records still queued then are dropped. Called before the process's last
// lines to standard error, so that they come after its records.
void flush();

// The logger of a target, made on first use. The reference stays valid for the life
// of the process, so a module may keep it in a function-local static.
spdlog::logger& target(std::string_view name);

// A target's name as a template argument.
template <std::size_t N>
struct TargetName {
    constexpr TargetName(const char (&name)[N]) { std::copy_n(name, N, text); }
    char text[N];
};

// The logger of `Name`, looked up once: a module's `log` is `logging::logger<"its::target">`.
template <TargetName Name>
spdlog::logger& logger() {
    static spdlog::logger& kept = target(Name.text);
    return kept;
}

// Adds a sink, in the record format, to every logger present and future (tests
// capture records this way).
void add_sink(spdlog::sink_ptr sink);

// Sets every logger, present and future, to `level` (tests).
void set_level(spdlog::level::level_enum level);

// The record formatter: "[2026-12-22T02:44:29Z INFO  target] message". It keeps no
// state, so one formatter may serve several threads.
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace logging
