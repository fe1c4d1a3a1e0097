// The message history at 1,000, 100,000 and 1,000,000 messages: the cost of
// filing one incoming message, of filing a batch of 200 (kept as a poll
// keeps them, then filed in one call as the page does), of opening the latest
// page of a conversation with the conversation list (medians), of queueing
// one own message with its envelope and marking it sent, and the file's bytes
// per message. Each size is a
// fresh file filled in one import, as the move from the old storage does.
// Then search over every conversation: the time to the first page of 50
// results for a common word (in every message) and for a rare one (in one
// message of 100,000, so every text is opened), medians of a few runs; first
// by opening the sealed texts, then once they are in the index kept in memory
// (with the time to build it and the memory it adds).
//
// Then a backup of each size: its export and its import into a fresh
// profile, and the same import again (every message already there): time
// (wall and processor) and the memory each adds at its peak, each in a
// process of its own so that one peak does not hide the next.
//
// Usage: bench_history [backup] [SIZES...]   (default 1000 100000 1000000;
//        "backup" runs the backup figures only)

#include "host/backup/backup.hpp"
#include "host/history/history.hpp"
#include "host/platform/tests/test_credentials.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vorn::host;

using Clock = std::chrono::steady_clock;

using platform::testing::MemoryCredentials;

constexpr int conversations = 100;
constexpr int repeats = 20;
constexpr int search_repeats = 5;
constexpr std::size_t first_page = 50;

// About the size of a record the page writes: a 43-character key each side,
// a UUID, and a text of about 100 characters.
std::string text_for(std::int64_t i) {
  std::string text = "Message " + std::to_string(i) + " ";
  if (i % 100'000 == 500) text += "Zéphyr ";
  while (text.size() < 100) text += "lorem ipsum ";
  return text;
}

std::string peer_for(std::int64_t i) {
  std::string key = "peer" + std::to_string(i % conversations);
  key.resize(43, 'x');
  return key;
}

history::Message message(std::int64_t i, bool sent) {
  char id[40];
  std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(i),
                static_cast<unsigned long long>(i));
  const auto peer = peer_for(i);
  const std::string me(43, 'm');
  return {id, text_for(i), sent ? me : peer, sent ? peer : me, 1'700'000'000'000 + i, sent, {},
          {}, {}};
}

// The sender's own id for the envelope, as the page files it.
std::string envelope_id(std::int64_t i) {
  return "envelope-" + std::to_string(i);
}

// The median: other work on the machine shows up as a few slow outliers.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

template <typename F>
double millis(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_history: %s failed\n", what);
    std::exit(1);
  }
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::uintmax_t total = 0;
  for (const auto* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

// A field of /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const auto length = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  return -1;
}

// This process's processor time, user and system: on a shared machine the
// wall time also holds the waits for a processor.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Bytes this process had the disk write (its page cache's share included).
long long written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("write_bytes: ")) return std::atoll(line.c_str() + 13);
  return -1;
}

// Runs `work` in a child process; prints its time and the memory it added at
// its peak (high-water mark less what the child started with).
template <typename F>
void measured(const char* what, F&& work) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    const long start = status_kib("VmRSS:");
    const double cpu_start = cpu_seconds();
    const double ms = millis(work);
    std::printf("  %-18s %10.2f s %8.2f s cpu %10.1f MiB %10.1f MiB written\n", what, ms / 1000,
                cpu_seconds() - cpu_start, static_cast<double>(status_kib("VmHWM:") - start) / 1024,
                static_cast<double>(written_bytes()) / (1024 * 1024));
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  must(WIFEXITED(status) && WEXITSTATUS(status) == 0, what);
}

void bench_backup(const std::filesystem::path& dir, std::int64_t size) {
  const auto file = dir / ("history-" + std::to_string(size) + ".sqlite3");
  MemoryCredentials credentials;
  {
    history::History h(file, credentials, {}, [](std::string_view) {});
    // Filled in slices, so the filling itself stays small too.
    for (std::int64_t from = 0; from < size; from += 100'000) {
      std::vector<history::PeerMessages> lists(conversations);
      for (int c = 0; c < conversations; ++c) lists[c].peer = peer_for(c);
      for (std::int64_t i = from; i < std::min(size, from + 100'000); ++i)
        lists[i % conversations].messages.push_back(message(i, i % 3 == 0));
      std::vector<history::Conversation> summaries;
      for (const auto& list : lists)
        if (!list.messages.empty())
          summaries.push_back(
              {list.peer, list.messages.back().content, list.messages.back().timestamp, 0, {}, {}});
      must(h.merge([&, c = std::size_t{0}, m = std::size_t{0}, l = std::size_t{0}]() mutable
                   -> std::expected<std::optional<history::MergeItem>, std::string> {
              if (c < summaries.size()) return std::optional<history::MergeItem>(summaries[c++]);
              while (l < lists.size() && m == lists[l].messages.size()) {
                ++l;
                m = 0;
              }
              if (l == lists.size()) return std::optional<history::MergeItem>();
              return std::optional<history::MergeItem>(
                  history::PeerMessage{lists[l].peer, lists[l].messages[m++]});
            }).has_value(),
           "fill");
    }
  }
  std::array<unsigned char, 32> seed{};
  seed.fill(7);
  const auto key = backup::BackupKey::from_seed(seed);
  const auto sealed = dir / "bench.vornbackup";
  const auto fresh = dir / "fresh.sqlite3";
  std::printf("%lld messages\n", static_cast<long long>(size));
  measured("export", [&] {
    history::History h(file, credentials, {}, [](std::string_view) {});
    must(backup::write_backup(sealed, key, h, nullptr).has_value(), "export");
  });
  std::printf("  %-18s %10.1f MiB\n", "file",
              static_cast<double>(std::filesystem::file_size(sealed)) / (1024 * 1024));
  measured("import, fresh", [&] {
    history::History h(fresh, credentials, {}, [](std::string_view) {});
    must(backup::read_backup(sealed, key, h).has_value(), "import");
  });
  measured("import, again", [&] {
    history::History h(fresh, credentials, {}, [](std::string_view) {});
    must(backup::read_backup(sealed, key, h).has_value(), "import again");
  });
  for (const auto& f : {file, fresh}) {
    for (const auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(f.string() + suffix);
  }
  std::filesystem::remove(sealed);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes;
  bool backup_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "backup") {
      backup_only = true;
      continue;
    }
    sizes.push_back(std::atoll(argv[i]));
  }
  if (sizes.empty()) sizes = {1'000, 100'000, 1'000'000};

  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  if (backup_only) {
    for (const auto size : sizes) bench_backup(dir, size);
    std::filesystem::remove_all(dir);
    return 0;
  }

  std::printf("%10s %12s %14s %16s %12s %12s %10s %16s %14s %10s %10s %14s %12s\n", "messages",
              "fill s", "file one ms", "batch 200 ms", "open page ms", "send one ms", "bytes/msg",
              "search common ms", "search rare ms", "index s", "index MB", "indexed common",
              "indexed rare");
  for (const auto size : sizes) {
    const auto file = dir / ("history-" + std::to_string(size) + ".sqlite3");
    MemoryCredentials credentials;
    history::History h(file, credentials,
                       {.per_sender = 100'000,
                        .total = 100'000,
                        .per_sender_bytes = std::size_t{1} << 40,
                        .total_bytes = std::size_t{1} << 40},
                       [](std::string_view) {});

    std::vector<history::PeerMessages> lists(conversations);
    for (int c = 0; c < conversations; ++c) lists[c].peer = peer_for(c);
    for (std::int64_t i = 0; i < size; ++i)
      lists[i % conversations].messages.push_back(message(i, i % 3 == 0));
    std::vector<history::Conversation> summaries;
    for (const auto& list : lists)
      summaries.push_back(
          {list.peer, list.messages.back().content, list.messages.back().timestamp, 0, {}, {}});
    const double fill = millis([&] { must(h.import(summaries, lists).has_value(), "import"); });
    lists.clear();
    const auto bytes = size_of(file);

    std::int64_t next = size;
    std::vector<double> one;
    for (int r = 0; r < repeats; ++r) {
      one.push_back(millis([&] {
        must(h.keep_waiting({{peer_for(next), "{}"}}).has_value(), "keep");
        const auto waiting = h.waiting();
        must(waiting.has_value() && !waiting->empty(), "waiting");
        const std::vector filing{history::ReceivedMessage{waiting->back().seq, peer_for(next),
                                                          envelope_id(next), message(next, false)}};
        const auto filed = h.add_received(filing);
        must(filed.has_value() && filed->front(), "file");
      }));
      ++next;
    }
    std::vector<double> batch;
    for (int r = 0; r < 3; ++r) {
      batch.push_back(millis([&] {
        std::vector<std::pair<std::string, std::string>> envelopes;
        for (int k = 0; k < 200; ++k) envelopes.emplace_back(peer_for(next + k), "{}");
        must(h.keep_waiting(envelopes).has_value(), "keep batch");
        const auto waiting = h.waiting();
        must(waiting.has_value(), "waiting");
        std::vector<history::ReceivedMessage> filings;
        for (const auto& w : *waiting) {
          filings.push_back({w.seq, w.sender, envelope_id(next), message(next, false)});
          ++next;
        }
        const auto filed = h.add_received(filings);
        must(filed.has_value() &&
                 std::ranges::all_of(*filed, [](bool filed_now) { return filed_now; }),
             "file batch");
      }));
    }
    std::vector<double> open;
    for (int r = 0; r < repeats; ++r) {
      open.push_back(millis([&] {
        must(h.conversations().has_value(), "conversations");
        must(h.messages(peer_for(r), std::nullopt, 50).has_value(), "page");
      }));
    }
    std::vector<double> send;
    for (int r = 0; r < repeats; ++r) {
      send.push_back(millis([&] {
        auto own = message(next++, true);
        const auto peer = own.to;
        const std::string envelope = R"({"messageId":")" + own.id + R"("})";
        must(h.enqueue(peer, {peer, own.id, envelope}, own).value_or(false), "enqueue");
        const std::vector ids{own.id};
        must(h.mark(peer, ids, history::State::sent).has_value(), "mark");
      }));
    }
    const auto search_in = [&](history::History& in, const char* query, std::size_t at_least) {
      return millis([&] {
        const auto found = in.search(query, std::nullopt, std::nullopt, first_page, {});
        must(found.has_value() && found->found.size() >= at_least, "search");
      });
    };
    // A first search opens the texts; each run on a history of its own, so
    // that none finds the index an earlier one left behind.
    const auto opened = [&](const char* query, std::size_t at_least) {
      std::vector<double> times;
      for (int r = 0; r < search_repeats; ++r) {
        history::History fresh(file, credentials, {}, [](std::string_view) {});
        times.push_back(search_in(fresh, query, at_least));
      }
      return median(times);
    };
    const double common = opened("LOREM", first_page);
    const double rare = opened("zephyr", 1);
    // Then the index kept in memory: what building it costs, and searches in it.
    history::History indexed(file, credentials, {}, [](std::string_view) {});
    const double build = millis([&] { must(indexed.build_search_index().has_value(), "index"); });
    const auto index_bytes = indexed.search_index_bytes();
    std::vector<double> common_indexed;
    std::vector<double> rare_indexed;
    for (int r = 0; r < search_repeats; ++r) {
      common_indexed.push_back(search_in(indexed, "LOREM", first_page));
      rare_indexed.push_back(search_in(indexed, "zephyr", 1));
    }
    std::printf(
        "%10lld %12.1f %14.2f %16.1f %12.2f %12.2f %10.0f %16.1f %14.1f %10.2f %10.0f %14.1f "
        "%12.1f\n",
        static_cast<long long>(size), fill / 1000, median(one), median(batch), median(open),
        median(send), static_cast<double>(bytes) / static_cast<double>(size), common, rare,
        build / 1000, static_cast<double>(index_bytes) / (1 << 20), median(common_indexed),
        median(rare_indexed));
    std::fflush(stdout);
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
  }
  std::printf("\nbackups\n");
  for (const auto size : sizes) bench_backup(dir, size);
  std::filesystem::remove_all(dir);
  return 0;
}
