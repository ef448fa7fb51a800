#include "logging/logging.hpp"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace logging {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
        {"error", spdlog::level::err},  {"warn", spdlog::level::warn},
        {"info", spdlog::level::info},  {"debug", spdlog::level::debug},
        {"trace", spdlog::level::trace}, {"off", spdlog::level::off},
    };
    for (auto [name, level] : names) {
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return level;
    }
    return std::nullopt;
}

bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Upper-case level name padded to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "ERROR", "OFF  "};
        auto name = names[msg.level];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    Filter filter = Filter::info_everywhere();
    std::optional<spdlog::level::level_enum> forced_level;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

    spdlog::level::level_enum level_for(std::string_view name) const {
        return forced_level ? *forced_level : filter.level_for(name);
    }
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
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never);
        sink->set_formatter(make_formatter());
        r->sinks.push_back(std::move(sink));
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

Filter Filter::parse(std::string_view text, std::vector<std::string>& warnings) {
    Filter f;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto directive = trim(text.substr(0, comma));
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
    return best ? best->level : spdlog::level::off;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
    return f;
}

void install(std::optional<std::string_view> filter, std::optional<std::string_view> style) {
    auto mode = spdlog::color_mode::automatic;
    std::vector<std::string> warnings;
    Filter parsed = Filter::info_everywhere();
    if (filter) {
        parsed = Filter::parse(*filter, warnings);
        if (style == "always") mode = spdlog::color_mode::always;
        else if (style == "never") mode = spdlog::color_mode::never;
    }
    for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());

    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_formatter(make_formatter());
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.filter = std::move(parsed);
    r.sinks = {std::move(sink)};
    r.reconfigure_all();
}

spdlog::logger& target(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(std::string(name));
    if (it == r.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks.begin(), r.sinks.end());
        logger->set_level(r.level_for(name));
        logger->flush_on(spdlog::level::trace);
        it = r.loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return *it->second;
}

void add_sink(spdlog::sink_ptr sink) {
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
