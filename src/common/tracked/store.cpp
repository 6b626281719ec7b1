#include "common/tracked/store.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/git/commit_identity.hpp"
#include "common/git/git_runner.hpp"
#include "common/tracked/migration.hpp"
#include "common/vellery/home.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"
#include "platform/utf8.hpp"

namespace vell::tracked {

using namespace vell::git;

namespace {

// The seed commit's branch, looked up without starting git: a loose ref, or a line of
// packed-refs once git has packed it.
bool has_main_branch(const std::filesystem::path& seed) {
    if (platform::exists_following_links(seed / SEED_BRANCH_REF)) return true;
    const auto packed = platform::read_file(seed / "packed-refs");
    if (!packed) return false;
    const std::string suffix = " " + std::string(SEED_BRANCH_REF);
    for (const auto line : platform::split_lines(*packed, platform::CarriageReturn::Dropped)) {
        if (line.ends_with(suffix)) return true;
    }
    return false;
}

// git's own reading of a boolean: "true", "yes", "on", a non-zero number, or a key without "=".
bool git_true(std::string_view value) {
    std::string lower;
    for (char ch : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "true" || lower == "yes" || lower == "on") return true;
    return !lower.empty() && lower.find_first_not_of("0123456789") == std::string::npos &&
           lower.find_first_not_of('0') != std::string::npos;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether the store's own config file already sets core.longpaths to true, read as text so that
// the bootstrap of an existing store, on the way of every 500 ms commit, starts no git for it. It
// reads what git itself writes ("[core]" and "\tlongpaths = true" lines; names in any letter
// case, the last value winning). A form it does not follow only costs one "config" call more.
bool sets_long_paths(std::string_view config) {
    bool in_core = false;
    bool set = false;
    for (const auto raw : platform::split_lines(config, platform::CarriageReturn::Kept)) {
        const auto line = trimmed(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            in_core = close != std::string_view::npos &&
                      same_name(trimmed(line.substr(1, close - 1)), "core");
            continue;
        }
        if (!in_core) continue;
        const auto equals = line.find('=');
        if (!same_name(trimmed(line.substr(0, equals)), "longpaths")) continue;
        if (equals == std::string_view::npos) {
            set = true;
            continue;
        }
        auto value = line.substr(equals + 1);
        value = trimmed(value.substr(0, value.find_first_of("#;")));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        set = git_true(value);
    }
    return set;
}

// What a branch's own .gitattributes would make of the agents' files, undone for the whole
// store: git reads the store's "info/attributes" after every .gitattributes, and every linked
// worktree shares it. No filter (an LFS smudge that needs a server, a clean that runs a program
// of the branch's), no end-of-line or encoding rewrite (the bytes on disk are the bytes in the
// history), no merge driver of the branch's (the built-in text merge), no keyword expansion, and
// no diff driver of the branch's: "!diff" drops the driver alone, where "-diff" would also show
// every change in the history as "Binary files differ".
constexpr std::string_view STORE_ATTRIBUTES_LINE =
    "* -text -filter merge=text !diff -ident -working-tree-encoding";

// The line stores were made with before; it is rewritten where it is found.
constexpr std::string_view BINARY_DIFF_ATTRIBUTES_LINE =
    "* -text -filter merge=text -diff -ident -working-tree-encoding";

// The file with the store's line in it: the earlier line rewritten in place, the line added at the
// end when it is not there at all, every other line (one a user added) kept as it is.
std::string with_store_attributes(std::string_view text) {
    std::string out;
    bool has_line = false;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const auto raw = text.substr(at, end - at);
        auto line = raw;
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line == BINARY_DIFF_ATTRIBUTES_LINE) {
            out += STORE_ATTRIBUTES_LINE;
            out += raw.substr(line.size());
            has_line = true;
        } else {
            out += raw;
            has_line = has_line || line == STORE_ATTRIBUTES_LINE;
        }
        at = end;
    }
    if (!has_line) {
        if (!out.empty() && !out.ends_with('\n')) out += '\n';
        out += STORE_ATTRIBUTES_LINE;
        out += '\n';
    }
    return out;
}

// Written when the line is missing or still the earlier one, so that a store made before gets it
// at its next bootstrap; read first, so that the bootstrap of every commit writes nothing. A
// write that fails is left to the next bootstrap.
void ensure_store_attributes(const std::filesystem::path& seed) {
    const auto file = seed / "info" / "attributes";
    const auto current = platform::read_file(file).value_or(std::string());
    const auto wanted = with_store_attributes(current);
    if (wanted == current) return;
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    (void)platform::replace_file(file, wanted);
}

// Whether a pack index of version 2 (what git has written since 2007) lists the object whose
// 20-byte name is `id`: its fan-out table gives the range of names that begin with id's first
// byte, and only that range is read. An index of another form, or one that cannot be read, does
// not list it, which only costs one "hash-object" more.
bool pack_index_lists(const std::filesystem::path& index, const std::array<unsigned char, 20>& id) {
    std::ifstream in(index, std::ios::binary);
    const auto read_u32 = [&in](std::streamoff offset) -> std::optional<std::uint32_t> {
        unsigned char b[4];
        in.seekg(offset);
        if (!in.read(reinterpret_cast<char*>(b), 4)) return std::nullopt;
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    };
    constexpr std::uint32_t MAGIC = 0xff744f63;  // "\377tOc"
    if (read_u32(0) != MAGIC || read_u32(4) != 2) return false;
    constexpr std::streamoff FANOUT = 8;
    constexpr std::streamoff NAMES = FANOUT + std::streamoff{256} * 4;
    const auto first = id[0] == 0 ? std::optional<std::uint32_t>(0)
                                  : read_u32(FANOUT + (std::streamoff{id[0]} - 1) * 4);
    const auto last = read_u32(FANOUT + std::streamoff{id[0]} * 4);
    if (!first || !last || *first > *last) return false;
    std::vector<unsigned char> names(std::size_t{*last - *first} * id.size());
    in.seekg(NAMES + std::streamoff{*first} * static_cast<std::streamoff>(id.size()));
    if (!in.read(reinterpret_cast<char*>(names.data()),
                 static_cast<std::streamsize>(names.size()))) {
        return false;
    }
    for (std::size_t at = 0; at < names.size(); at += id.size()) {
        if (std::equal(id.begin(), id.end(), names.begin() + static_cast<std::ptrdiff_t>(at))) {
            return true;
        }
    }
    return false;
}

// The empty tree's name as the 20 bytes a pack index holds.
std::array<unsigned char, 20> empty_tree_name() {
    std::array<unsigned char, 20> name{};
    const auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        name[i] = static_cast<unsigned char>(hex(EMPTY_TREE_ID[2 * i]) * 16 +
                                             hex(EMPTY_TREE_ID[2 * i + 1]));
    }
    return name;
}

// git knows the empty tree without reading it, so a store whose seed commit names a tree that was
// hashed but never written works, until "git fsck" reports it missing. Looked for as a loose
// object and in the pack indexes first, so that the bootstrap of every commit starts no git for it.
bool has_empty_tree(const std::filesystem::path& seed) {
    const auto objects = seed / "objects";
    const std::string id(EMPTY_TREE_ID);
    if (platform::exists_following_links(objects / id.substr(0, 2) / id.substr(2))) return true;
    const auto name = empty_tree_name();
    std::error_code error;
    for (std::filesystem::directory_iterator entry(objects / "pack", error), end;
         !error && entry != end; entry.increment(error)) {
        const auto& path = entry->path();
        if (path.extension() == ".idx" && pack_index_lists(path, name)) return true;
    }
    return false;
}

std::vector<std::string> empty_tree_args() {
    return {"hash-object", "-w", "-t", "tree", "--stdin"};
}

std::expected<std::string, StoreError> create_step(
    const std::vector<std::string>& args, std::optional<std::string_view> input = std::nullopt) {
    auto result = run_git(args, input, in_force(LIMIT_STORE_CREATE));
    if (!result) return std::unexpected(to_store_error(result.error()));
    return std::move(*result);
}

// Runs the new-store steps in order; the first failure ends it and nothing created is undone: the
// next call finds no "main" and runs the steps again.
std::expected<void, StoreError> seed_new_store(const std::filesystem::path& seed) {
    std::error_code created;
    std::filesystem::create_directories(seed, created);
    if (created) return std::unexpected(StoreError::io_error(created));

    const std::string seed_text = platform::path_text_lossy(seed);
    // "init" names its target last; after END_OF_OPTIONS a relative home that begins with "-"
    // is still a path, not an option.
    if (auto r = create_step({"init", "--bare", std::string(END_OF_OPTIONS), seed_text}); !r) {
        return std::unexpected(r.error());
    }
    if (auto r =
            create_step(seed_command(seed_text, {"config", "gc.worktreePruneExpire", "never"}));
        !r) {
        return std::unexpected(r.error());
    }
    if (auto r = create_step(seed_command(seed_text, {"config", "core.autocrlf", "false"})); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = create_step(seed_command(seed_text, {"config", "core.eol", "lf"})); !r) {
        return std::unexpected(r.error());
    }
    if (auto r =
            create_step(seed_command(seed_text, {"config", std::string(LONG_PATHS_KEY), "true"}));
        !r) {
        return std::unexpected(r.error());
    }

    // The empty input (a pipe closed at once, not the null device) yields the empty tree's id;
    // written, so that the seed commit names a tree the store holds.
    auto tree = create_step(seed_command(seed_text, empty_tree_args()), std::string_view{});
    if (!tree) return std::unexpected(tree.error());

    auto commit_args = seed_command(seed_text, commit_identity_args());
    commit_args.insert(commit_args.end(),
                       {"commit-tree", *tree, "-m", std::string(SEED_COMMIT_MESSAGE)});
    // Identity, message, tree and date fixed: every home makes the very same commit, so the
    // branches of one agent from several machines share their first commit and none replays a
    // set-up of its own onto another's.
    const GitEnv fixed_date{{"GIT_AUTHOR_DATE", std::string(SEED_COMMIT_DATE)},
                            {"GIT_COMMITTER_DATE", std::string(SEED_COMMIT_DATE)}};
    auto made = run_git_exit(commit_args, std::nullopt, in_force(LIMIT_STORE_CREATE), fixed_date);
    if (!made) return std::unexpected(to_store_error(made.error()));
    if (made->code != 0) return std::unexpected(to_store_error(GitRunError::non_zero(made->err)));
    const std::string commit(platform::trim_unicode_whitespace(made->out));

    // Another first use that got here first has set "main" already; moving it to this seed commit
    // would give the agents it provisioned meanwhile a different root.
    if (has_main_branch(seed)) return {};
    const std::string main_ref(SEED_BRANCH_REF);
    if (auto r = create_step(seed_command(seed_text, {"update-ref", main_ref, commit})); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = create_step(seed_command(seed_text, {"symbolic-ref", "HEAD", main_ref})); !r) {
        return std::unexpected(r.error());
    }
    return {};
}

bool store_complete(const std::filesystem::path& seed) {
    return platform::exists_following_links(seed / "HEAD") && has_main_branch(seed);
}

// Several first uses of a home at once (hooks fire together) all seed the store: their "init"s
// and config writes collide on git's own locks and files, and the losers fail although nothing is
// wrong. Such a collision is tried again after a short random pause, and a store that another
// process completed meanwhile is success. Every step repeats harmlessly: "init" reinitialises,
// "config" sets the same values, and "main" is only set where it is missing. Any other failure
// (a git that cannot start, hangs, or refuses for a reason of its own) is not retried: trying
// again would only multiply its cost.
bool lost_a_race(const StoreError& error) {
    if (error.kind != StoreError::Kind::GitFailed) return false;
    // git's texts for a lock or a file another git made first: "could not lock config file",
    // "Unable to create '.../x.lock': File exists", "cannot copy '...' to '...': File exists".
    for (std::string_view sign : {"File exists", "could not lock", "Unable to create"}) {
        if (error.text.find(sign) != std::string::npos) return true;
    }
    return false;
}

std::expected<void, StoreError> seed_until_done(const std::filesystem::path& seed) {
    constexpr int ATTEMPTS = 10;
    thread_local std::minstd_rand jitter(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(5, 40);
    std::expected<void, StoreError> seeded;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        seeded = seed_new_store(seed);
        if (seeded || store_complete(seed)) return {};
        if (!lost_a_race(seeded.error())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(jitter)));
    }
    return seeded;
}

}  // namespace

std::expected<std::filesystem::path, StoreError> ensure_store() {
    const auto seed = vellery::tracked_dir() / SEED_DIR_NAME;

    // "HEAD" alone is not enough: a first setup cut off after "init" (a step past its limit, a
    // killed process, two first uses at once) leaves "HEAD" without the seed commit, and a store
    // without "main" could never provision a worktree. Such a store runs the seeding again;
    // "init" on an existing repository only reinitialises it.
    if (store_complete(seed)) {
        // Routine maintenance only: a prune that fails or cannot start must not stand between an
        // agent and a store that is already there.
        const std::string seed_text = platform::path_text_lossy(seed);
        (void)run_git(seed_command(seed_text, {"worktree", "prune"}), std::nullopt,
                      in_force(LIMIT_PRUNE));
        // A store made before the setting existed gets it here, once, as a step of its creation
        // would (with that step's limit). A write that fails (another process holds the config
        // lock) is left to the next bootstrap: without the setting only files past 260
        // characters fail, only on Windows, and with git's own error.
        if (!sets_long_paths(platform::read_file(seed / "config").value_or(std::string()))) {
            // "--replace-all": a key given twice by hand would make a plain write refuse.
            (void)run_git(seed_command(seed_text, {"config", "--replace-all",
                                                   std::string(LONG_PATHS_KEY), "true"}),
                          std::nullopt, in_force(LIMIT_STORE_CREATE));
        }
        ensure_store_attributes(seed);
        // A store made before the seed's tree was written gets it here; a write that fails or
        // cannot start is left to the next bootstrap, as git reads the empty tree without it.
        if (!has_empty_tree(seed)) {
            (void)run_git(seed_command(seed_text, empty_tree_args()), std::string_view{},
                          in_force(LIMIT_STORE_CREATE));
        }
        (void)migrate_legacy_layout(true);
        return seed;
    }

    if (auto seeded = seed_until_done(seed); !seeded) return std::unexpected(seeded.error());
    ensure_store_attributes(seed);
    // Leftovers of the legacy layout are picked up whenever they appear; their outcome is the
    // migration's own business and never fails the bootstrap.
    (void)migrate_legacy_layout(false);
    return seed;
}

std::expected<void, StoreError> maintain_store(const std::filesystem::path& seed) {
    auto ran = run_git(seed_command(platform::path_text_lossy(seed), {"gc", "--auto", "--quiet"}),
                       std::nullopt, in_force(LIMIT_MAINTENANCE));
    if (!ran) return std::unexpected(to_store_error(ran.error()));
    return {};
}

}  // namespace vell::tracked
