#include "common/sync/text_merge.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/sync/pull_cycle.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

// As git's buffer_is_binary: only the first bytes are looked at.
constexpr std::size_t BINARY_SNIFF_BYTES = 8000;
// git's own default; a longer one only where an input's lines need it.
constexpr std::size_t MIN_MARKER_SIZE = 7;
// merge-file's exit code is the number of conflicts, this one standing for "this many or more".
constexpr int CONFLICTS_CAPPED = 127;

constexpr std::array<char, 4> MARKER_CHARS = {'<', '|', '=', '>'};
constexpr std::array<const char*, 3> LABELS = {"remote", "base", "agent"};

// Lines with their terminators, as views into the text.
using Lines = std::vector<std::string_view>;

Lines lines_of(std::string_view text) {
    Lines lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto size = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return lines;
}

// One input as merge-file gets it: a missing final line ending supplied, so that the last line
// compares equal to the same line followed by more, and no line ending is ever made up before a
// conflict marker. `added` is what was supplied, taken off again when the result ends on it.
struct Side {
    std::string text;
    std::string added;
    bool lacks_line_end() const { return !added.empty(); }
};

Side side_of(std::string_view raw) {
    Side side{std::string(raw), {}};
    if (raw.empty() || raw.back() == '\n') return side;
    // A file whose lines end in CRLF gets CRLF, so that its last line equals the other sides'.
    const auto last_feed = raw.rfind('\n');
    const bool crlf =
        last_feed != std::string_view::npos && last_feed > 0 && raw[last_feed - 1] == '\r';
    side.added = crlf ? "\r\n" : "\n";
    side.text += side.added;
    return side;
}

// Longer than any run of one marker character that starts a line of the inputs, so that every
// line of merge-file's output that starts with that many is one of its own markers. A run
// elsewhere in a line can never be taken for a marker, which only ever starts a line.
std::size_t marker_size(const std::array<const Side*, 3>& sides) {
    std::size_t longest = 0;
    for (const Side* side : sides) {
        for (const auto line : lines_of(side->text)) {
            for (const char marker : MARKER_CHARS) {
                const auto run = line.find_first_not_of(marker);
                longest = std::max(longest, run == std::string_view::npos ? line.size() : run);
            }
        }
    }
    return std::max(MIN_MARKER_SIZE, longest + 1);
}

struct Region {
    Lines remote, base, agent;
};

void append(Lines& to, const Lines& from) {
    to.insert(to.end(), from.begin(), from.end());
}

bool starts_with(const Lines& whole, const Lines& part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}
bool ends_with(const Lines& whole, const Lines& part) {
    return part.size() <= whole.size() && std::equal(part.rbegin(), part.rend(), whole.rbegin());
}

// Where `side` kept the base's lines of the region as one run: the lines it added before and
// after them.
std::optional<std::pair<Lines, Lines>> kept_around(const Lines& side, const Lines& base) {
    const auto found = std::search(side.begin(), side.end(), base.begin(), base.end());
    if (found == side.end()) return std::nullopt;
    return std::pair{Lines(side.begin(), found), Lines(found + std::ssize(base), side.end())};
}

// Two sides' additions at one place: both stay, the remote's first; lines both begin or end with
// were added by both and stand once.
Lines both_added(const Lines& remote, const Lines& agent) {
    const std::size_t shorter = std::min(remote.size(), agent.size());
    std::size_t head = 0;
    while (head < shorter && remote[head] == agent[head]) ++head;
    std::size_t tail = 0;
    while (tail < shorter - head &&
           remote[remote.size() - 1 - tail] == agent[agent.size() - 1 - tail]) {
        ++tail;
    }
    Lines merged(remote.begin(), remote.end() - static_cast<std::ptrdiff_t>(tail));
    merged.insert(merged.end(), agent.begin() + static_cast<std::ptrdiff_t>(head), agent.end());
    return merged;
}

// The rewriting side's lines with what the keeping side added before and after the base's
// lines, where the rewrite does not already hold them.
Lines rewrite_with_additions(const Lines& before, const Lines& rewrite, const Lines& after) {
    Lines merged;
    if (!starts_with(rewrite, before)) append(merged, before);
    append(merged, rewrite);
    if (!ends_with(rewrite, after)) append(merged, after);
    return merged;
}

// Whether some line the remote brought into the region (more often than the base has it) is
// missing from the agent's version of it.
bool remote_lines_missing(const Region& region) {
    std::map<std::string_view, std::ptrdiff_t> owed;
    for (const auto line : region.remote) ++owed[line];
    for (const auto line : region.base) --owed[line];
    for (const auto line : region.agent) --owed[line];
    return std::ranges::any_of(owed, [](const auto& entry) { return entry.second > 0; });
}

Lines settle(const Region& region, bool& remote_dropped) {
    if (region.remote == region.agent) return region.remote;
    if (region.base.empty()) return both_added(region.remote, region.agent);
    const auto remote_kept = kept_around(region.remote, region.base);
    const auto agent_kept = kept_around(region.agent, region.base);
    if (remote_kept && agent_kept) {
        Lines merged = both_added(remote_kept->first, agent_kept->first);
        append(merged, region.base);
        append(merged, both_added(remote_kept->second, agent_kept->second));
        return merged;
    }
    if (remote_kept) {
        return rewrite_with_additions(remote_kept->first, region.agent, remote_kept->second);
    }
    if (agent_kept) {
        return rewrite_with_additions(agent_kept->first, region.remote, agent_kept->second);
    }
    if (remote_lines_missing(region)) remote_dropped = true;
    return region.agent;
}

std::string_view last_line(std::string_view text) {
    const auto lines = lines_of(text);
    return lines.empty() ? std::string_view() : lines.back();
}

// The side whose own ending the merged text's last line takes: the side (or sides) whose last
// line it is; where all three end on it, the side that changed the ending, as a merge would.
const Side* ending_side(std::string_view merged, const Side& remote, const Side& base,
                        const Side& agent) {
    const auto last = last_line(merged);
    if (last.empty()) return nullptr;
    const bool by_remote = last_line(remote.text) == last;
    const bool by_agent = last_line(agent.text) == last;
    const bool by_base = last_line(base.text) == last;
    if (by_remote && by_agent) {
        if (by_base && remote.lacks_line_end() != base.lacks_line_end()) return &remote;
        return &agent;
    }
    if (by_remote) return &remote;
    if (by_agent) return &agent;
    return nullptr;
}

bool is_marker(std::string_view line, char marker, std::size_t size) {
    return line.size() >= size && line.find_first_not_of(marker) >= size;
}

GitRunError unreadable(const std::string& why) {
    return GitRunError::non_zero("cannot read git merge-file's answer: " + why + "\n");
}

// merge-file's answer with every region settled by the rule; the number of regions it held.
std::expected<std::pair<std::string, std::size_t>, GitRunError> settle_answer(
    std::string_view answer, std::size_t markers, bool& remote_dropped) {
    enum class In { Clean, Remote, Base, Agent };
    In in = In::Clean;
    std::string merged;
    std::size_t regions = 0;
    Region region;
    for (const auto line : lines_of(answer)) {
        switch (in) {
            case In::Clean:
                if (is_marker(line, '<', markers)) {
                    in = In::Remote;
                    region = {};
                } else {
                    merged += line;
                }
                break;
            case In::Remote:
                if (is_marker(line, '|', markers)) {
                    in = In::Base;
                } else {
                    region.remote.push_back(line);
                }
                break;
            case In::Base:
                if (is_marker(line, '=', markers)) {
                    in = In::Agent;
                } else {
                    region.base.push_back(line);
                }
                break;
            case In::Agent:
                if (is_marker(line, '>', markers)) {
                    in = In::Clean;
                    ++regions;
                    for (const auto kept : settle(region, remote_dropped)) merged += kept;
                } else {
                    region.agent.push_back(line);
                }
                break;
        }
    }
    if (in != In::Clean) return std::unexpected(unreadable("a region does not end"));
    return std::pair{std::move(merged), regions};
}

// The scratch inputs, removed however the merge ends.
class ScratchInputs {
  public:
    explicit ScratchInputs(fs::path dir) : dir_(std::move(dir)) {}
    ScratchInputs(const ScratchInputs&) = delete;
    ScratchInputs& operator=(const ScratchInputs&) = delete;
    ~ScratchInputs() {
        std::error_code ignored;  // a file left behind is swept with the cycle's other leftovers
        for (const auto& file : files_) fs::remove(file, ignored);
    }

    std::expected<std::string, GitRunError> write(const char* name, std::string_view bytes) {
        const auto file = dir_ / (std::string("text-") + name);
        files_.push_back(file);
        if (auto written = platform::write_file(file, bytes); !written) {
            return std::unexpected(GitRunError::io_error(written.error()));
        }
        return platform::path_text_lossy(file);
    }

  private:
    fs::path dir_;
    std::vector<fs::path> files_;
};

}  // namespace

bool looks_binary(std::string_view bytes) {
    return bytes.substr(0, BINARY_SNIFF_BYTES).find('\0') != std::string_view::npos;
}

std::expected<std::optional<TextMerge>, GitRunError> merge_text(
    const fs::path& worktree, const fs::path& scratch, std::string_view base,
    std::string_view remote, std::string_view agent, const Deadline& deadline) {
    for (const auto bytes : {base, remote, agent}) {
        if (bytes.size() > TEXT_MERGE_MAX_BYTES || looks_binary(bytes)) {
            return std::optional<TextMerge>();
        }
    }
    const Side remote_side = side_of(remote);
    const Side base_side = side_of(base);
    const Side agent_side = side_of(agent);
    const std::array<const Side*, 3> sides = {&remote_side, &base_side, &agent_side};
    const auto markers = marker_size(sides);

    std::error_code error;
    const auto dir = fs::absolute(scratch, error);
    if (error) return std::unexpected(GitRunError::io_error(error));
    fs::create_directories(dir, error);
    if (error) return std::unexpected(GitRunError::io_error(error));
    ScratchInputs inputs(dir);
    std::vector<std::string> args{"merge-file", "-p", "--diff3", "--marker-size",
                                  std::to_string(markers)};
    for (const char* label : LABELS) args.insert(args.end(), {"-L", label});
    args.emplace_back(git::END_OF_OPTIONS);
    for (std::size_t i = 0; i < sides.size(); ++i) {
        auto file = inputs.write(LABELS[i], sides[i]->text);
        if (!file) return std::unexpected(file.error());
        args.push_back(std::move(*file));
    }

    auto answer = git_exit_in(worktree, std::move(args), deadline.bound(step_limit()));
    if (!answer) return std::unexpected(answer.error());
    if (answer->code < 0 || answer->code > CONFLICTS_CAPPED) {
        return std::unexpected(failure_of(*answer));
    }
    TextMerge result;
    auto settled = settle_answer(answer->out, markers, result.remote_lines_dropped);
    if (!settled) return std::unexpected(settled.error());
    const auto expected = static_cast<std::size_t>(answer->code);
    const bool agrees = answer->code == CONFLICTS_CAPPED ? settled->second >= expected
                                                         : settled->second == expected;
    if (!agrees) {
        return std::unexpected(unreadable(std::to_string(settled->second) +
                                          " regions where git counted " +
                                          std::to_string(answer->code)));
    }
    result.text = std::move(settled->first);
    if (const Side* ending = ending_side(result.text, remote_side, base_side, agent_side)) {
        result.text.resize(result.text.size() - ending->added.size());
    }
    return std::optional<TextMerge>(std::move(result));
}

}  // namespace vell::sync
