/*
 * Decides which log records get written and where they go. One process-wide registry, guarded by
 * its mutex, holds the sinks, the filter, an optional forced level and the loggers made so far.
 * Changes to it are pushed to the existing loggers, while a logger made later takes the current
 * state when target() first asks for its name. install() replaces the sink list, so call it before
 * add_sink(), or the added sink drops out.
 */
#include "logging/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include "logging/descriptor_sink.hpp"
#include "record_formatter.hpp"

namespace logging {
namespace {

// Only `text` is folded to lower case, so the names in the table must stay lower case. The size
// check comes first to keep std::equal within `name`. "ERROR" gives err; a word that is not in the
// table gives nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
        {"error", spdlog::level::err},   {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
        {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace}, {"off", spdlog::level::off},
    };
    for (auto [name, level] : names) {
        if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return level;
    }
    return std::nullopt;
}

// A directive covers its own name and anything below it: "a" covers "a" and "a::b", but not "ab".
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    Filter filter = Filter::info_everywhere();
    // Once set it outranks the filter for every logger, and a later install() leaves it in place.
    std::optional<spdlog::level::level_enum> forced_level;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

    spdlog::level::level_enum level_for(std::string_view name) const {
        return forced_level ? *forced_level : filter.level_for(name);
    }
    // The caller must hold `mutex`. Each logger has its own copy of the sink list, so a change to
    // `sinks` reaches existing loggers only through here.
    void reconfigure_all() {
        for (auto& [name, logger] : loggers) {
            logger->sinks() = sinks;
            logger->set_level(level_for(name));
        }
    }
};

Registry& registry() {
    static Registry* instance = [] {
        auto* r = new Registry;  // never destroyed: records may be written during exit
        // Gives records logged before install() somewhere to go: plain stderr.
        r->sinks.push_back(std::make_shared<DescriptorSink>(STDERR_FILENO, false, false));
        return r;
    }();
    return *instance;
}

}  // namespace

Filter Filter::info_everywhere() {
    Filter f;
    f.directives_.push_back({std::nullopt, spdlog::level::info});
    return f;
}

// A bare word that names a level applies to every target; any other bare word is a target let
// through at trace. "info,u2f_hid=off" gives two directives: info for all targets and off for
// u2f_hid. Blank parts are skipped silently, invalid ones with a warning.
Filter Filter::parse(std::string_view text, std::vector<std::string>& warnings) {
    Filter f;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto directive = trim(text.substr(0, comma));
        // Without a comma the directive took all the text, so the rest is set empty to end the
        // loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (directive.empty()) continue;

        auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(directive))
                f.directives_.push_back({std::nullopt, *level});
            else
                f.directives_.push_back({std::string(directive), spdlog::level::trace});
            continue;
        }
        auto name = trim(directive.substr(0, eq));
        auto level = parse_level(trim(directive.substr(eq + 1)));
        if (name.empty() || !level || directive.find('=', eq + 1) != std::string_view::npos) {
            warnings.push_back("warning: invalid logging spec '" + std::string(directive) + "', ignoring it");
            continue;
        }
        f.directives_.push_back({std::string(name), *level});
    }
    return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        bool match = !d.target || covers(*d.target, target);
        // Later directives of equal specificity override earlier ones.
        if (match && (!best || d.target.value_or("").size() >= best->target.value_or("").size())) best = &d;
    }
    // A filter that names only some targets therefore silences all the others, and an empty one
    // silences everything.
    return best ? best->level : spdlog::level::off;
}

std::unique_ptr<spdlog::formatter> make_formatter() { return std::make_unique<RecordFormatter>(); }

// `style` counts only when a filter is given; a value other than "always" or "never" leaves the
// colour mode automatic.
void install(std::optional<std::string_view> filter, std::optional<std::string_view> style) {
    auto mode = ColorMode::automatic;
    std::vector<std::string> warnings;
    Filter parsed = Filter::info_everywhere();
    if (filter) {
        parsed = Filter::parse(*filter, warnings);
        if (style == "always")
            mode = ColorMode::always;
        else if (style == "never")
            mode = ColorMode::never;
    }
    // Printed directly rather than logged, so that the filter just parsed cannot hide them.
    for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());

    const char* journal_stream = std::getenv("JOURNAL_STREAM");
    auto sink = std::make_shared<DescriptorSink>(
        STDERR_FILENO, colours(mode, STDERR_FILENO),
        is_journal_stream(STDERR_FILENO,
                          journal_stream ? std::optional<std::string_view>(journal_stream) : std::nullopt));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.filter = std::move(parsed);
    r.sinks = {std::move(sink)};
    r.reconfigure_all();
}

// The reference stays valid for the life of the process: loggers are never removed, the registry
// is never destroyed, and the map holds pointers, so growing it does not move a logger.
spdlog::logger& target(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(std::string(name));
    if (it == r.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks.begin(), r.sinks.end());
        logger->set_level(r.level_for(name));
        it = r.loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return *it->second;
}

void flush() {
    // Flushing a copy keeps the mutex free while a slow sink is waited for, and the shared
    // pointers keep the sinks alive if install() replaces them meanwhile.
    std::vector<spdlog::sink_ptr> sinks;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        sinks = r.sinks;
    }
    for (auto& sink : sinks) sink->flush();
}

void add_sink(spdlog::sink_ptr sink) {
    // Done before the sink is shared, so that no logger writes to it in another format. `sink`
    // must not be null.
    sink->set_formatter(make_formatter());
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks.push_back(std::move(sink));
    r.reconfigure_all();
}

void set_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.forced_level = level;
    r.reconfigure_all();
}

}  // namespace logging
