// `status`: the whole decision chain for this user and product, from the library's own
// answers. One JSON document is built; --json prints it, the text form renders it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "usemeter/orb_accessor.hpp"
#include "usemeter/sys/environment.hpp"
#include "usemeter/sys/filelock.hpp"

namespace usemeter_tool {

namespace {

using json = nlohmann::ordered_json;

// A lock file is held for milliseconds; one this old was left by a process that died.
const long stale_lock_seconds = 300;

// "http://user:secret@proxy:3128" -> "http://***:***@proxy:3128": status output ends up in
// support tickets.
std::string mask_credentials(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = url.find('@', start);
    if (at == std::string::npos || url.find('/', start) < at)
        return url;
    return url.substr(0, start) + (url.find(':', start) < at ? "***:***" : "***") + url.substr(at);
}

json file_entry(const std::string& path)
{
    struct stat info;
    return {{"path", path}, {"exists", !path.empty() && ::stat(path.c_str(), &info) == 0}};
}

json lock_entry(const std::string& path, json& notes)
{
    json entry = file_entry(path);
    struct stat info;
    if (!entry["exists"] || ::stat(path.c_str(), &info) != 0)
        return entry;
    const long age = static_cast<long>(std::time(nullptr) - info.st_mtime);
    entry["age_seconds"] = age;
    if (age > stale_lock_seconds)
        notes.push_back("the activity history's lock file is " + std::to_string(age / 60) +
                        " minutes old: a process died holding it, and the library never breaks a "
                        "lock, so no day of use is recorded until it goes. With no program of this "
                        "product running, remove it: rm '" + path + "'");
    return entry;
}

json files_section(const usemeter::statistic_impl_ga_t& statistic, const std::string& history,
                   json& notes)
{
    const char* home = std::getenv("HOME");
    json files = {{"home", home ? home : ""}};
    files["consent_file"] = file_entry(statistic.consent_path());
    std::string answer;
    if (std::getline(std::ifstream(statistic.consent_path()), answer))
        files["consent_file"]["content"] = answer;
    files["settings_dir"] = file_entry(statistic.settings_dir().string());
    files["uuid_file"] = file_entry(statistic.uuid_path());
    files["history_file"] = file_entry(history);
    if (!history.empty())
        files["history_lock"] = lock_entry(usemeter::filelock_t(history).path().as_string(), notes);
    return files;
}

json environment_section(const usemeter::statistic_impl_ga_t& statistic)
{
    json set = json::object();
    for (const char* name : usemeter::environment::all)
        if (const char* value = std::getenv(name); value && *value)
            set[name] = mask_credentials(value);
    return {{"set", set},
            {"state", env_state_name(usemeter::statistic_impl_t::get_env_vars_state())},
            {"send_files_disabled", statistic.is_send_files_disabled()}};
}

json network_section(const usemeter::statistic_impl_ga_t& statistic)
{
    const bool tested = statistic.consults_network();
    return {{"corporate_name", usemeter::statistic_impl_t::corporate_node_name()},
            {"tested", tested},
            {"status", tested ? json(network_status_name(usemeter::get_network_status())) : json()}};
}

json activity_section(const usemeter::statistic_impl_ga_t& statistic, std::string& history)
{
    json days = json::array();
    // Without its directories the library keeps no history, and reading one takes a lock file.
    if (!statistic.has_user_directories())
        return {{"days", days}, {"active", false}};
    usemeter::active_user_detector_t detector(statistic.settings_dir());
    history = detector.path();
    for (const auto& date : detector.history()) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", int(date.year), int(date.month), int(date.day));
        days.push_back(text);
    }
    return {{"days", days}, {"active", detector.is_active_user()}};
}

json tools_section()
{
    using orb = usemeter::orb_accessor_impl_t;
    orb accessor;
    json locations = json::object();
    for (int tool = 0; tool < int(std::size(usemeter::support_tools)); ++tool) {
        const std::string where = accessor.get_orb_location(orb::orb_tool_t(tool)).as_string();
        locations[usemeter::support_tools[tool].executable] = where.empty() ? json() : json(where);
    }
    return {{"calls_allowed", accessor.is_orb_call_allowed()}, {"locations", locations}};
}

json collect_status(const product_session_t& session)
{
    const usemeter::statistic_impl_ga_t& statistic = *session.statistic;
    json notes = json::array(), status;
    std::string history;
    const json activity = activity_section(statistic, history);
    status["product"] = {{"name", session.options.product},
                         {"version", session.options.effective_version()},
                         {"locations_service", session.locations != nullptr}};
    status["files"] = files_section(statistic, history, notes);
    const char* forced = std::getenv(usemeter::environment::force_uuid);
    status["identifier"] = {{"cid", statistic.get_uuid()},
                            {"source", forced && *forced ? usemeter::environment::force_uuid
                                       : statistic.get_uuid().empty() ? "none" : "uuid.xml"}};
    status["environment"] = environment_section(statistic);
    status["network"] = network_section(statistic);
    const int consent = statistic.get_user_consent();
    status["consent"] = {{"name", consent_name(consent)}, {"ask_user", consent == usemeter::statistic_impl_t::ucUnknown}};
    status["decision"] = {{"enabled", statistic.is_collection_enabled()},
                          {"ready", statistic.is_ready()},
                          {"library_log", session.decision_log}};
    const std::string whitelist = usemeter::statistic_impl_ga_t::whitelist_path();
    status["whitelist"] = file_entry(whitelist);
    status["whitelist"]["entries"] = statistic.whitelisted_events();
    status["active_user"] = activity;
    std::vector<std::string> proxies;
    usemeter::collect_proxy_info(usemeter::statistic_impl_ga_t::ga_url, &proxies);
    json candidates = json::array();
    for (const std::string& proxy : proxies)
        candidates.push_back(mask_credentials(proxy));
    candidates.push_back(nullptr);  // no explicit proxy: libcurl's own environment rules
    status["proxy_candidates"] = candidates;
    status["support_tools"] = tools_section();
    status["notes"] = notes;
    return status;
}

std::string scalar_text(const json& value)
{
    if (value.is_null())
        return "-";
    if (value.is_boolean())
        return value.get<bool>() ? "yes" : "no";
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Sections as headings, members as indented rows, list items one per row.
void print_text(const json& value, int depth)
{
    const std::string indent(2 * depth, ' ');
    for (const auto& member : value.items()) {
        const std::string label = member.key();
        if (depth == 0)
            std::cout << "\n" << label << (member.value().empty() ? "\n  (none)" : "") << "\n";
        else if (!member.value().is_primitive())
            std::cout << indent << label << (member.value().empty() ? ": (none)" : "") << "\n";
        if (member.value().is_array())
            for (const json& item : member.value())
                std::cout << indent << "  " << scalar_text(item) << "\n";
        else if (member.value().is_object())
            print_text(member.value(), depth + 1);
        else
            std::cout << indent << std::left << std::setw(22 - 2 * depth) << label
                      << scalar_text(member.value()) << "\n";
    }
}

}  // namespace

int run_status(int argc, char** argv)
{
    product_command_t command("status", "");
    bool as_json = false;
    command.options.add_options()("json", po::bool_switch(&as_json), "print one JSON object for scripts");
    if (!command.parse(argc, argv, false))
        return exit_ok;
    const product_options_t& product = command.product;

    const product_session_t session(product);
    const json status = collect_status(session);
    if (as_json) {
        std::cout << status.dump(2) << "\n";
    } else {
        std::cout << "usemeter status for " << product.product << " " << product.effective_version() << "\n";
        print_text(status, 0);
    }
    return exit_ok;
}

}  // namespace usemeter_tool
