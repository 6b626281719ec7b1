// The sync subcommands: the fire-and-forget trigger of the assistant's hooks, the foreground
// cycle, and the user's view and control of the sync opt-in record. Every change of the record
// is one load, change, save; the sync engine itself decides everything else.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/git/store_error.hpp"
#include "common/git/worktree_add.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/sync/agent_sync_state.hpp"
#include "common/sync/cycle_journal.hpp"
#include "common/sync/fetch_limits.hpp"
#include "common/sync/one_sided.hpp"
#include "common/sync/remote_check.hpp"
#include "common/sync/stash_leftovers.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/sync/sync_outcome.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/sync_settings.hpp"
#include "common/vellery/timestamp.hpp"
#include "common/vellery/url_credentials.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/utf8.hpp"
#include "vell/arguments.hpp"
#include "vell/commands.hpp"
#include "vell/progress_line.hpp"
#include "vell/self_path.hpp"
#include "vell/sync_report.hpp"

namespace vell::cli {

namespace {

constexpr std::string_view PASSWORD_STDIN = "--password-stdin";

using vellery::SyncSettings;
using vellery::SyncState;

constexpr std::string_view ABSENT_VALUE = "-";

// Plain: what a person needs at a glance; Verbose: and the record's fields; Json: the contract.
enum class StatusView { Plain, Verbose, Json };

bool worktree_exists(const std::filesystem::path& worktree) {
    std::error_code error;
    return std::filesystem::exists(worktree / ".git", error);
}

// The record exactly as a save writes it under "sync", taken from the library's own rendering so
// that member names, order and value forms have one source.
nlohmann::ordered_json sync_record_json(const SyncSettings& settings) {
    return nlohmann::ordered_json::parse(vellery::render_settings_text(std::nullopt, settings))
        .at(vellery::SYNC_MEMBER);
}

bool shows_failure(const SyncSettings& settings) {
    return settings.consecutive_failures != 0 || settings.last_failure_reason.has_value() ||
           settings.state == SyncState::Failing;
}

// A span of time as a person says it: "45 s", "4 min", "2 h 5 min", "3 d".
std::string span_in_words(std::chrono::seconds span) {
    const auto s = span.count();
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min";
    if (s < 86400) {
        const auto minutes = (s % 3600) / 60;
        return std::to_string(s / 3600) + " h" +
               (minutes ? " " + std::to_string(minutes) + " min" : std::string());
    }
    return std::to_string(s / 86400) + " d";
}

// How far a recorded time is from now (negative: in the past); nothing when it does not read.
std::optional<std::chrono::seconds> seconds_from_now(const std::string& text,
                                                     vellery::TimePoint now) {
    const auto at = vellery::parse_rfc3339_utc(text);
    if (!at) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*at - now);
}

// "4 min ago (<local time>)" or "in 4 min (<local time>)"; the fields below keep UTC.
std::string when_text(const std::optional<std::string>& ts, vellery::TimePoint now) {
    if (!ts) return "at an unknown time";
    const auto offset = seconds_from_now(*ts, now);
    if (!offset) return *ts;
    const auto local = local_time_words(*ts);
    if (offset->count() > 0) return "in " + span_in_words(*offset) + " (" + local + ")";
    return span_in_words(-*offset) + " ago (" + local + ")";
}

// Why a failure happened, for a person: the step that failed and how (git's or the server's own
// line), else the fixed reason; credentials hidden.
std::string failure_why(const std::optional<std::string>& detail,
                        const std::optional<std::string>& reason, const SyncSettings& settings) {
    const auto& why = detail ? detail : reason;
    return why ? vellery::hide_url_credentials(*why, settings.remote_url.value_or(""))
               : std::string("no reason recorded");
}

// The text as a sentence: a full stop after it unless git's or the server's words end in one.
std::string sentence(std::string text) {
    if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
    return text;
}

// Sync off: nothing syncs, and no failure of the past counts against a command.
bool sync_is_off(const SyncSettings& settings) {
    return settings.state == SyncState::Unset || settings.state == SyncState::Declined ||
           settings.state == SyncState::RemindLater;
}

// How a person turns sync on again: with the URL kept, resume does it.
std::string turn_on_words(const SyncSettings& settings) {
    if (settings.remote_url) {
        return "Next: 'vell sync resume' turns it on again with " +
               vellery::shown_url(*settings.remote_url) + ".";
    }
    return "Next: 'vell sync enable URL' turns it on.";
}

// The headline in the words of the commands (on, off, stopped) and the one thing to do next.
// What happens next promises only what runs: a sync starts with an agent's commit and with
// `vell sync-pull` (the assistant's hooks run that in the background), nothing else.
std::vector<std::string> status_headline(const SyncSettings& settings,
                                         const std::optional<std::string>& settings_error,
                                         vellery::TimePoint now) {
    const std::string url = settings.remote_url ? vellery::shown_url(*settings.remote_url) : "";
    if (settings_error) {
        // What cannot be read is no record of a home where sync was never turned on.
        const bool refused = !vellery::load_sync_settings_to_change();
        return {std::string(SYNC_OFF_WORDS) + ": " +
                    vellery::display_path(vellery::settings_path()) +
                    " does not read: " + *settings_error + ".",
                refused ? std::string("Next: fix or move it; no 'vell sync' change is made while "
                                      "it is there.")
                        : std::string("Next: fix it, or 'vell sync enable URL' starts afresh and "
                                      "keeps a copy of it beside it.")};
    }
    switch (settings.state) {
        case SyncState::Unset:
            return {std::string(SYNC_OFF_WORDS) + ": it was never turned on.",
                    "Next: 'vell sync enable URL' turns it on."};
        case SyncState::Declined:
            return {std::string(SYNC_OFF_WORDS) + ": 'vell sync disable' turned it off.",
                    turn_on_words(settings)};
        case SyncState::RemindLater:
            return {std::string(SYNC_OFF_WORDS) + ".", turn_on_words(settings)};
        case SyncState::Failing:
            if (settings.last_failure_reason == sync::REASON_REMOTE_404) {
                return {std::string(SYNC_STOPPED_WORDS) + ": the remote repository " +
                            (url.empty() ? std::string() : url + " ") + "was not found.",
                        "Next: create it and run 'vell sync resume', or run 'vell sync enable "
                        "URL'."};
            }
            return {std::string(SYNC_STOPPED_WORDS) + " after a failure.",
                    "Next: fix the cause, then run 'vell sync resume'."};
        case SyncState::Enabled:
            break;
    }
    if (url.empty()) {
        return {std::string(SYNC_ON_WORDS) + ", but no remote URL is set.",
                "Next: 'vell sync enable URL' sets one."};
    }
    if (!shows_failure(settings)) {
        return {std::string(SYNC_ON_WORDS) + ": agents' branches go to " + url + "."};
    }
    const auto failures = settings.consecutive_failures;
    std::string first = std::string(SYNC_ON_WORDS) + ", retrying after " +
                        std::to_string(failures) + " failed attempt" + (failures == 1 ? "" : "s") +
                        " in a row.";
    if (const auto& next = settings.next_retry_after_ts) {
        const auto retry = seconds_from_now(*next, now);
        if (retry && retry->count() > 0) {
            return {first,
                    "Next try in " + span_in_words(*retry) + " (" + local_time_words(*next) +
                        "), at a commit or 'vell sync-pull'.",
                    "'vell sync resume' ends the wait: the next commit or sync-pull tries at "
                    "once."};
        }
    }
    return {first, "Next: the next commit or 'vell sync-pull' tries again."};
}

// The last failure once: when, then the step that failed and the server's own words.
std::optional<std::string> last_failure_in_words(const SyncSettings& settings,
                                                 vellery::TimePoint now) {
    if (!shows_failure(settings)) return std::nullopt;
    return sentence(
        std::string(LAST_FAILURE_WORDS) + when_text(settings.last_failure_ts, now) + ": " +
        failure_why(settings.last_failure_detail, settings.last_failure_reason, settings));
}

// A fetch limit that grew after fetches ran out of time: a person waiting on `sync-pull` knows
// why it can take that long, and how to start from the step's limit again.
std::optional<std::string> fetch_limit_in_words(const SyncSettings& settings) {
    const auto step = git::in_force(git::LIMIT_SYNC_STEP);
    const auto grown = sync::fetch_limit(settings, sync::FetchPatience::Grown);
    if (grown <= step) return std::nullopt;
    const auto seconds = [](std::chrono::milliseconds limit) {
        return span_in_words(std::chrono::ceil<std::chrono::seconds>(limit));
    };
    return std::string(FETCH_LIMIT_WORDS) + seconds(grown) +
           " for this remote (a commit's: " + seconds(step) + "); 'vell sync resume' resets it.";
}

// When the last step of a sync went well, for a person; nothing where sync is off and never
// went well.
std::optional<std::string> last_success_in_words(const SyncSettings& settings,
                                                 vellery::TimePoint now) {
    if (settings.last_success_ts) {
        return std::string(LAST_SUCCESS_WORDS) + when_text(settings.last_success_ts, now) + ".";
    }
    if (settings.state == SyncState::Enabled || settings.state == SyncState::Failing) {
        return std::string(NO_SUCCESS_WORDS);
    }
    return std::nullopt;
}

// When the next sync may run (the record's timestamp form): nothing where sync is off, stopped
// or has no remote, which no commit changes; else the end of the retry window, or now.
std::optional<std::string> next_try(const SyncSettings& settings, vellery::TimePoint now) {
    if (settings.state != SyncState::Enabled || !settings.remote_url) return std::nullopt;
    const auto now_text = vellery::rfc3339_utc(now);
    if (settings.next_retry_after_ts && !sync::gate_is_open(settings, now_text)) {
        return settings.next_retry_after_ts;
    }
    return now_text;
}

// The agent's: the later of the home's next try and the end of the agent's own window.
std::optional<std::string> agent_next_try(const std::optional<std::string>& home,
                                          const sync::AgentSyncState& state) {
    if (!home) return std::nullopt;
    if (state.next_retry_after_ts && !sync::agent_gate_is_open(state, *home)) {
        return state.next_retry_after_ts;
    }
    return home;
}

struct AgentDir {
    std::string id;
    std::filesystem::path worktree;
};

// The agents' worktrees, the directories under the store's agents/, in the order of their names.
// Looked at without creating anything: a home that holds no store has no agent either.
std::vector<AgentDir> agent_dirs() {
    std::vector<AgentDir> dirs;
    std::error_code error;
    const auto agents = vellery::tracked_dir_path() / "agents";
    for (auto it = std::filesystem::directory_iterator(agents, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code kind_error;
        if (!it->is_directory(kind_error)) continue;
        dirs.push_back({platform::path_text_lossy(it->path().filename()), it->path()});
    }
    std::ranges::sort(dirs, {}, &AgentDir::id);
    return dirs;
}

// The agents whose worktree a sync cycle holds now.
std::vector<std::string> agents_in_progress(const std::vector<AgentDir>& agents) {
    std::vector<std::string> ids;
    for (const auto& agent : agents) {
        if (git::cycle_running(agent.worktree)) ids.push_back(agent.id);
    }
    return ids;
}

// What each agent's last merging cycle settled to one side, as its worktree keeps it.
struct AgentOneSided {
    std::string id;
    std::vector<sync::OneSidedFile> files;
};

std::vector<AgentOneSided> one_sided_of(const std::vector<AgentDir>& agents) {
    std::vector<AgentOneSided> lists;
    for (const auto& agent : agents) {
        auto files = sync::load_one_sided(agent.worktree);
        if (!files.empty()) lists.push_back({agent.id, std::move(files)});
    }
    return lists;
}

// The agents whose worktree holds a journal no command could settle yet.
std::vector<std::string> agents_unsettled(const std::vector<AgentDir>& agents) {
    std::vector<std::string> ids;
    for (const auto& agent : agents) {
        if (sync::journal_left(agent.worktree)) ids.push_back(agent.id);
    }
    return ids;
}

// Each agent's part of sync: its commits the remote does not have yet (counted against the
// remote-tracking refs, without asking the remote; the store's own first commit on main, which
// every branch starts from, is no work of the agent's) and its own last failure and next try.
struct AgentSync {
    std::string id;
    std::optional<std::uint64_t> unpushed;  // nothing when git could not count
    sync::AgentSyncState state;
};

std::optional<std::uint64_t> unpushed_commits(const AgentDir& agent) {
    auto counted =
        git::run_git({"-C", platform::path_text_lossy(agent.worktree), "rev-list", "--count",
                      "refs/heads/" + std::string(AGENT_BRANCH_PREFIX) + agent.id, "--not",
                      std::string(git::MAIN_BRANCH_REF), "--remotes=origin"},
                     std::nullopt, git::in_force(git::LIMIT_STORE_QUERY));
    if (!counted) return std::nullopt;
    try {
        return std::stoull(*counted);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Every agent; its commits are counted only against a remote.
std::vector<AgentSync> agents_sync(const SyncSettings& settings,
                                   const std::vector<AgentDir>& agents) {
    std::vector<AgentSync> each;
    for (const auto& agent : agents) {
        each.push_back({agent.id, settings.remote_url ? unpushed_commits(agent) : std::nullopt,
                        sync::load_agent_state(agent.worktree)});
    }
    return each;
}

std::string agent_sync_words(const AgentSync& agent, const SyncSettings& settings,
                             vellery::TimePoint now) {
    std::string text = std::string(AGENT_WORDS) + agent.id + ": ";
    if (agent.unpushed) {
        const auto n = *agent.unpushed;
        text +=
            n == 0 ? std::string("every commit is on the remote")
                   : std::to_string(n) + " commit" + (n == 1 ? "" : "s") + " not yet on the remote";
    } else {
        text += "commits not on the remote could not be counted";
    }
    if (agent.state.failed()) {
        text +=
            "; its last failure " + when_text(agent.state.last_failure_ts, now) + ": " +
            failure_why(agent.state.last_failure_detail, agent.state.last_failure_reason, settings);
        if (const auto& next = agent.state.next_retry_after_ts) {
            const auto retry = seconds_from_now(*next, now);
            text += retry && retry->count() > 0 ? "; its next try " + when_text(next, now)
                                                : std::string("; its next try now");
        }
    }
    return sentence(std::move(text));
}

// The record's members in the one order a save writes them, every one of them: those saved only
// when set are asked for by a rendering that sets them, so that the names and their order have
// the library's one source.
std::vector<std::string> record_member_names(SyncSettings settings) {
    settings.last_success_ts = settings.last_success_ts.value_or("");
    settings.last_failure_detail = settings.last_failure_detail.value_or("");
    settings.fetch_limit_ms = settings.fetch_limit_ms.value_or(0);
    const auto full = sync_record_json(settings);
    std::vector<std::string> names;
    for (const auto& [name, value] : full.items()) names.push_back(name);
    return names;
}

// What status knows, gathered once for the words and the JSON alike.
struct StatusFacts {
    std::optional<std::string> settings_error;
    std::vector<AgentDir> agents;
    std::vector<AgentSync> each;  // every agent, in the order of `agents`
    std::vector<std::string> in_progress;
    std::vector<AgentOneSided> one_sided;
    std::vector<std::string> unsettled;
    std::vector<std::string> kept;
};

StatusFacts gather(const SyncSettings& settings) {
    StatusFacts facts;
    facts.settings_error = vellery::settings_file_problem();
    facts.agents = agent_dirs();
    facts.each = agents_sync(settings, facts.agents);
    facts.in_progress = agents_in_progress(facts.agents);
    facts.one_sided = one_sided_of(facts.agents);
    facts.unsettled = agents_unsettled(facts.agents);
    facts.kept = kept_refs(seed_path());
    return facts;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::ranges::find(ids, id) != ids.end();
}

nlohmann::ordered_json status_object(const SyncSettings& settings,
                                     const nlohmann::ordered_json& record, const StatusFacts& facts,
                                     vellery::TimePoint now) {
    using Json = nlohmann::ordered_json;
    const auto optional = [](const std::optional<std::string>& text) {
        return text ? Json(*text) : Json(nullptr);
    };
    const std::string remote_url = settings.remote_url.value_or("");
    Json status = Json::object();
    for (const auto& name : record_member_names(settings)) {
        status[name] = record.contains(name) ? record.at(name) : Json(nullptr);
    }
    const auto home_next = next_try(settings, now);
    status[std::string(NEXT_TRY_JSON_MEMBER)] = optional(home_next);
    status[std::string(SETTINGS_ERROR_JSON_MEMBER)] = optional(facts.settings_error);
    auto by_agent = Json::object();
    for (const auto& agent : facts.each) {
        auto entry = Json::object();
        entry[std::string(UNPUSHED_JSON_MEMBER)] =
            agent.unpushed ? Json(*agent.unpushed) : Json(nullptr);
        const auto own = sync::agent_state_json(agent.state);
        for (const auto& [name, value] : own.items()) {
            entry[name] =
                value.is_string()
                    ? Json(vellery::hide_url_credentials(value.get<std::string>(), remote_url))
                    : value;
        }
        entry[std::string(NEXT_TRY_JSON_MEMBER)] = optional(agent_next_try(home_next, agent.state));
        entry[std::string(IN_PROGRESS_JSON_MEMBER)] = listed(facts.in_progress, agent.id);
        auto files = Json::array();
        for (const auto& [id, list] : facts.one_sided) {
            if (id == agent.id) files = sync::one_sided_json(list);
        }
        entry[std::string(ONE_SIDED_JSON_MEMBER)] = std::move(files);
        entry[std::string(UNSETTLED_JSON_MEMBER)] = listed(facts.unsettled, agent.id);
        // Work kept aside for this agent: KEPT_REF_PREFIX, its branch, "/", a number.
        const std::string own_kept =
            std::string(sync::KEPT_REF_PREFIX) + std::string(AGENT_BRANCH_PREFIX) + agent.id + "/";
        auto kept = Json::array();
        for (const auto& ref : facts.kept) {
            if (ref.starts_with(own_kept)) kept.push_back(ref);
        }
        entry[std::string(KEPT_JSON_MEMBER)] = std::move(kept);
        by_agent[agent.id] = std::move(entry);
    }
    status[std::string(AGENTS_JSON_MEMBER)] = std::move(by_agent);
    status[std::string(KEPT_JSON_MEMBER)] = facts.kept;
    return status;
}

// Prints the status, in words or as JSON, and answers whether settings.json reads as a record.
bool print_status(const SyncSettings& settings, StatusView view) {
    auto record = sync_record_json(settings);
    // Credentials never reach the screen: not in the URL, not in git's words in the reason.
    const std::string remote_url = settings.remote_url.value_or("");
    for (auto& [name, value] : record.items()) {
        if (!value.is_string()) continue;
        const auto text = value.get<std::string>();
        value = text == remote_url ? vellery::shown_url(text)
                                   : vellery::hide_url_credentials(text, remote_url);
    }
    const auto now = vellery::utc_now();
    const auto facts = gather(settings);
    if (view == StatusView::Json) {
        // The agent's bytes are not always UTF-8: replaced, not refused.
        std::cout << status_object(settings, record, facts, now)
                         .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << '\n';
        return !facts.settings_error;
    }
    // Every line may quote git or a server: each goes out on one line, its controls escaped.
    const auto say = [](const std::string& line) { std::cout << shown_line(line) << '\n'; };
    for (const auto& line : status_headline(settings, facts.settings_error, now)) say(line);
    if (const auto line = last_failure_in_words(settings, now)) say(*line);
    for (const auto& [member, text] : settings.unreadable_timestamps) {
        say(member + " was unreadable (" +
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
            "); treated as absent");
    }
    if (const auto line = last_success_in_words(settings, now)) say(*line);
    if (const auto line = fetch_limit_in_words(settings)) say(*line);
    for (const auto& agent : facts.each) {
        // Only agents with something to say: commits not on the remote, or a failure of their
        // own; without a remote nothing is behind it.
        if (!settings.remote_url) break;
        if (agent.state.failed() || agent.unpushed.value_or(0) != 0) {
            say(agent_sync_words(agent, settings, now));
        }
    }
    for (const auto& id : facts.in_progress) say(std::string(IN_PROGRESS_WORDS) + id + ".");
    const auto seed = seed_path();
    for (const auto& id : facts.unsettled) {
        say(std::string(AGENT_WORDS) + id + ": " + std::string(UNSETTLED_STATUS_WORDS));
    }
    for (const auto& [id, files] : facts.one_sided) {
        for (const auto& file : files) say(one_sided_words(id, file, seed));
    }
    for (const auto& ref : facts.kept) {
        say(std::string(KEPT_WORDS) + ref + " (see it with: " + kept_ref_command(seed, ref) + ")");
    }
    if (view != StatusView::Verbose) return !facts.settings_error;
    std::cout << '\n';
    // Where the fields come from, only as it is: a home without the file shows the default.
    std::error_code error;
    const auto file = vellery::display_path(vellery::settings_path());
    const auto home = vellery::display_path(vellery::home_dir());
    say(std::filesystem::exists(vellery::settings_path(), error)
            ? std::string(FIELDS_FROM_WORDS) + file + " (home " + home + "), times in UTC:"
            : std::string(NO_FIELDS_FILE_WORDS) + file + " (home " + home +
                  "): the default record, times in UTC:");
    for (const auto& name : record_member_names(settings)) {
        std::string text(ABSENT_VALUE);
        if (const auto value = record.find(name); value != record.end() && !value->is_null()) {
            text = value->is_string() ? value->get<std::string>() : value->dump();
        }
        say(name + ": " + text);
    }
    return !facts.settings_error;
}

// Back to Enabled with a clean slate: the failure count, its time and reason, the retry window
// and a fetch limit grown against a remote that did not answer go, so the next commit syncs at
// once and its fetch waits no longer than a step's limit.
void clear_failures(SyncSettings& settings) {
    settings.state = SyncState::Enabled;
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
    settings.last_failure_detail.reset();
    settings.fetch_limit_ms.reset();
}

// Each agent's own failures go with the home's. An agent whose cycle runs now is left to it: its
// file is written under its cycle lock, and that cycle records its own outcome in a moment.
void clear_agent_failures() {
    for (const auto& agent : agent_dirs()) {
        if (!sync::load_agent_state(agent.worktree).failed()) continue;
        if (auto held = git::WorktreeGuard::try_take(agent.worktree)) {
            (void)sync::save_agent_state(agent.worktree, {});
        }
    }
}

// The record, or nothing after the message: a settings.json that another program holds is
// neither shown as the default record nor changed, which would save over what it holds.
std::optional<SyncSettings> load_unless_held(std::string_view consequence) {
    auto settings = vellery::load_sync_settings_to_change();
    if (!settings) {
        const auto why = platform::is_held_by_another_program(settings.error())
                             ? "; another program holds it, so " + std::string(consequence) +
                                   " (try again in a moment)"
                             : "; it was not read, so " + std::string(consequence);
        (void)fail("cannot read " + vellery::display_path(vellery::settings_path()) + ": " +
                   platform::error_text(settings.error()) + why);
        return std::nullopt;
    }
    return *settings;
}

std::optional<SyncSettings> load_to_change() {
    return load_unless_held("nothing was changed");
}

int save(const SyncSettings& settings) {
    const auto problem = vellery::settings_file_problem();
    std::filesystem::path set_aside;
    if (auto saved = vellery::save_sync_settings(settings, &set_aside); !saved) {
        return fail("cannot save " + vellery::display_path(vellery::settings_path()) + ": " +
                    platform::error_text(saved.error()));
    }
    // The user's file did not read as a record and a new one took its place: without a word the
    // user would find their other settings gone.
    if (!set_aside.empty()) {
        std::cerr << ERROR_PREFIX
                  << shown_line(vellery::display_path(vellery::settings_path()) +
                                " could not be read (" + problem.value_or("unreadable") +
                                "); it was set aside as " + vellery::display_path(set_aside) +
                                " and the new file holds only the sync record")
                  << '\n';
    }
    return EXIT_OK;
}

int sync_status(Args args) {
    static constexpr KnownOption OPTIONS[] = {{"--json"}, {"-v"}, {"--verbose"}};
    const auto parsed = parse_args(args, OPTIONS, "");
    if (!parsed) return usage_error("sync", parsed.error());
    if (!parsed->positionals.empty()) {
        return usage_error("sync",
                           "unexpected argument '" + parsed->positionals[0] + "' to sync status");
    }
    const auto view = parsed->has("--json")                           ? StatusView::Json
                      : parsed->has("-v") || parsed->has("--verbose") ? StatusView::Verbose
                                                                      : StatusView::Plain;
    // A record that does not read is shown as it acts (the default), and the answer says so.
    return print_status(vellery::load_sync_settings(), view) ? EXIT_OK : EXIT_FAILED;
}

// The first line of standard input without its line end, read no further than that line.
std::string first_input_line() {
    constexpr std::size_t LIMIT = std::size_t{64} * 1024;
    std::string line;
    char c = 0;
    while (line.size() < LIMIT && platform::read_standard_input(&c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

int sync_enable(Args args) {
    static constexpr KnownOption OPTIONS[] = {{PASSWORD_STDIN}};
    const auto parsed = parse_args(
        args, OPTIONS, "; a URL that begins with '-' goes after '--': vell sync enable -- URL");
    if (!parsed) return usage_error("sync", parsed.error());
    if (parsed->positionals.size() != 1) {
        return usage_error("sync", "sync enable takes exactly one URL");
    }
    const std::string& given = parsed->positionals[0];
    if (given.empty()) return usage_error("sync", "the remote URL must not be empty");
    if (!platform::is_valid_utf8(given)) return usage_error("sync", "the remote URL is not UTF-8");
    const auto accepted =
        sync::accept_remote(given, platform::current_dir().value_or(std::filesystem::path(".")));
    if (!accepted) {
        // Not a usage error: the command is right, the remote is what cannot be used.
        return fail("the remote " + vellery::shown_url(given) + " is refused: " + accepted.error());
    }
    std::string url = *accepted;
    if (parsed->has(PASSWORD_STDIN)) {
        // Refused before anything is read: a person at a terminal would type the secret in vain.
        if (const auto refused = vellery::url_with_password(url, "x"); !refused) {
            return usage_error("sync", std::string(PASSWORD_STDIN) + ": " + refused.error());
        }
        const std::string password = first_input_line();
        if (password.empty()) return fail("no password on the first line of standard input");
        if (password.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
            return fail("the password on standard input holds a control character");
        }
        url = *vellery::url_with_password(url, password);
    }

    auto settings = load_to_change();
    if (!settings) return EXIT_FAILED;
    clear_failures(*settings);
    settings->remote_url = url;
    settings->acked_ts = vellery::rfc3339_utc(vellery::utc_now());
    if (const int status = save(*settings); status != EXIT_OK) return status;
    clear_agent_failures();
    std::cout << shown_line("sync enabled with remote " + vellery::shown_url(url)) << '\n';
    // Said, never recorded: the first cycle records what it meets, as it would without the look.
    std::cout << shown_line(std::string(sync::REMOTE_CHECK_PREFIX) + sync::remote_check_words(url))
              << std::endl;
    return EXIT_OK;
}

int sync_disable(Args args) {
    if (const auto refused = no_arguments(args)) return usage_error("sync", *refused);
    auto settings = load_to_change();
    if (!settings) return EXIT_FAILED;
    settings->state = SyncState::Declined;
    if (const int status = save(*settings); status != EXIT_OK) return status;
    std::cout << "sync disabled\n";
    return EXIT_OK;
}

int sync_resume(Args args) {
    if (const auto refused = no_arguments(args)) return usage_error("sync", *refused);
    auto settings = load_to_change();
    if (!settings) return EXIT_FAILED;
    if (!settings->remote_url) {
        return fail("no remote URL is set; use 'vell sync enable URL' first");
    }
    clear_failures(*settings);
    if (const int status = save(*settings); status != EXIT_OK) return status;
    clear_agent_failures();
    // It runs nothing itself: the next sync is the next commit's or sync-pull's.
    std::cout << shown_line("sync resumed with remote " +
                            vellery::shown_url(*settings->remote_url) + std::string(RESUMED_WORDS))
              << '\n';
    return EXIT_OK;
}

}  // namespace

std::expected<std::string, std::string> agent_option(Args args) {
    static constexpr KnownOption OPTIONS[] = {{"--agent", OptionValue::Name}};
    auto parsed = parse_args(args, OPTIONS, "");
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->positionals.empty()) {
        return std::unexpected("unexpected argument '" + parsed->positionals.front() + "'");
    }
    auto id = parsed->option("--agent");
    if (!id) return std::unexpected("expected --agent ID");
    return *id;
}

int sync_pull_async(Args args, std::string_view argv0) {
    // Runs from the assistant's hooks, which must never be held up or disturbed: no standard
    // input is read, nothing is printed, and the answer is 0 whatever happens. Every condition
    // is checked here, before any process exists, so the path where sync is off starts nothing.
    try {
        // A usage error here is said to nobody: the hooks' trigger only ever runs or does not.
        const auto id = agent_option(args);
        if (!id || !git::is_valid_agent_id(*id)) return EXIT_OK;
        const auto settings = vellery::load_sync_settings();
        if (!sync::gate_is_open(settings, vellery::rfc3339_utc(vellery::utc_now()))) {
            return EXIT_OK;
        }
        if (!worktree_exists(vellery::agent_worktree_dir(*id))) return EXIT_OK;

        platform::ProcessRequest child;
        child.program = platform::path_text_lossy(own_executable_path(argv0));
        child.args = {"sync-pull", "--agent", *id};
        // Not the hook's directory: the cycle may run for minutes, and meanwhile Windows would
        // refuse to delete or rename whatever directory it was started in. The home, named in
        // full, stays the same home for the child.
        std::error_code error;
        const auto home = std::filesystem::absolute(vellery::home_dir(), error);
        if (const auto text = platform::path_text_strict(home); !error && text) {
            child.working_dir = home;
            child.env = {{"KIV_HOME", *text}};
        }
        // Fire and forget: nobody waits for an answer, and a trigger that could not start is
        // simply retried by the next one.
        (void)platform::spawn_detached(child);
    } catch (...) {
        // No usable home (or any other fault): silence and 0 are the contract here.
        return EXIT_OK;
    }
    return EXIT_OK;
}

int sync_pull(Args args) {
    const auto id = agent_option(args);
    if (!id) return usage_error("sync-pull", id.error());
    if (!git::is_valid_agent_id(*id)) {
        return fail(git::StoreError::invalid_id(*id).display());
    }
    if (const auto status = without_git()) return *status;
    const auto worktree = vellery::agent_worktree_dir(*id);
    // A cycle in a missing worktree could only fail, and that failure would close the retry
    // window for every agent; refuse it instead.
    if (!worktree_exists(worktree)) {
        return fail("agent " + *id + " has no worktree at " + vellery::display_path(worktree) +
                    "; run 'vell worktree " + *id + "' first");
    }
    // Another home's worktree reached through a link would be wired and pushed from here.
    if (const auto owned = tracked::check_worktree_owner(*id); !owned) {
        return fail(owned.error().display());
    }
    // Off is no failure, whatever a failure of the past left in the record; what status says
    // follows, so that the way to turn it on is at hand.
    if (const auto before = vellery::load_sync_settings(); sync_is_off(before)) {
        std::cout << SYNC_OFF_NOTHING_RAN << '\n';
        (void)print_status(before, StatusView::Plain);
        return EXIT_OK;
    }
    // Wired first, as a commit does: a worktree made before sync was turned on, or still naming
    // an earlier URL, syncs with the one enabled now.
    sync::ensure_origin_remote(worktree);
    const auto started = vellery::rfc3339_utc(vellery::utc_now());
    const auto report = [&] {
        const ProgressLine progress(*id, "sync");
        return sync::run_sync(tracked::branch_name(tracked::WorktreeKind::Agent, *id), worktree,
                              sync::FetchPatience::Grown);
    }();
    // Stopped by the user or the system: nothing of it was recorded, and the status would only
    // show the record as it was before.
    if (platform::interruption()) return fail("sync of agent " + *id + " interrupted");
    say_what_sync_left(*id, report);
    say_what_sync_did(with_record(report, started));
    say_what_moved(with_record(report, started),
                   tracked::branch_name(tracked::WorktreeKind::Agent, *id));
    if (report.outcomes_dropped > 0) {
        std::cout << "Not recorded: " << report.outcomes_dropped << " outcome"
                  << (report.outcomes_dropped == 1 ? "" : "s") << " of this sync, because "
                  << vellery::display_path(vellery::settings_path())
                  << " was held by another program or could not be written.\n";
    }
    const auto settings = vellery::load_sync_settings();
    (void)print_status(settings, StatusView::Plain);
    if (sync_is_off(settings)) return EXIT_OK;
    return shows_failure(settings) ? EXIT_FAILED : EXIT_OK;
}

int sync(Args args) {
    if (args.empty()) return usage_error("sync", "missing sync command");
    const std::string& what = args[0];
    const Args rest = args.subspan(1);
    if (what == "status") return sync_status(rest);
    if (what == "enable") return sync_enable(rest);
    if (what == "disable") return sync_disable(rest);
    if (what == "resume") return sync_resume(rest);
    if (what.starts_with('-')) return usage_error("sync", "unknown option '" + what + "'");
    return usage_error("sync", "unknown sync command '" + what + "'");
}

}  // namespace vell::cli
