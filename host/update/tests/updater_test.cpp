// The updater over real HTTPS on the loopback: a test authority and a
// minisign key pair made here, packages made by scripts/release.

#include "host/update/updater.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sodium.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn::host::update {
namespace {

namespace fs = std::filesystem;

// The program every test starts from; an install must replace it byte for byte with new_program,
// and every refusal must leave it exactly as is.
const std::string old_program = "#!/bin/sh\necho 'vorn 0.1.0'\n";
// Echoes its arguments, so the restart test can see that the restarted process received the
// probe's own command line.
const std::string new_program = "#!/bin/sh\necho \"vorn 0.2.0 running with $*\"\n";

// Reads a whole file in binary mode; a missing file reads as empty text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file; the temporary stream flushes and closes at the end of the
// statement, so the file is complete before the next line reads it.
void spit(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Single-quotes text for the shell. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command and answers its standard output; fails the test on a
// non-zero exit.
std::string sh(const std::string& command) {
  std::string output;
  // Standard error is merged into the pipe, so a failing command's diagnostics end up in the
  // exception message.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose answers the wait status of the shell, which is zero only for a normal exit with code 0.
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error(command + " failed:\n" + output);
  return output;
}

// Standard base64 with padding: the form of the updater's pubkey setting and of the signature text
// in the feeds scripts/release writes.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The length libsodium reports counts a terminating NUL, which is dropped here.
  out.resize(out.size() - 1);
  return out;
}

// Everything made once for the suite: authority, keys, server.
struct World {
  // Temporary folder holding certificates, key pairs, the served tree and per-test install
  // folders; removed after the suite.
  fs::path dir;
  fs::path root;  // served
  // Certificate of the test authority, handed to the updater as ca_file so that it accepts the
  // loopback server.
  fs::path ca;
  std::string pubkey;  // the build setting form: base64 of the key file
  // Read from the file the server writes once it listens.
  int port = 0;
  // Process id of the forked server, stopped and reaped in TearDownTestSuite.
  pid_t server = -1;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
  }
};

// Shared by every test of the suite; built in SetUpTestSuite and freed in TearDownTestSuite.
World* world = nullptr;

class UpdaterOverHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libsodium must be initialised before base64 and hashing are used.
    ASSERT_GE(sodium_init(), 0);
    world = new World;
    // mkdtemp rewrites the XXXXXX in place, so afterwards pattern names the new folder.
    char pattern[] = "/tmp/vorn-updater-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    world->dir = pattern;
    world->root = world->dir / "www";
    fs::create_directories(world->root);
    const auto d = quote(world->dir.string());
    sh("cd " + d +
       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
       "-nodes"
       " -keyout ca.key -out ca.pem -days 2 -subj /CN=Vorn-Test-Authority"
       " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
       " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
       " && printf "
       "'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage="
       "serverAuth\\n' > "
       "ext"
       " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
       "-CAcreateserial"
       " -out server.pem -days 2 -extfile ext"
       " && minisign -G -W -p ours.pub -s ours.key && minisign -G -W -p "
       "other.pub -s other.key");
    world->ca = world->dir / "ca.pem";
    // The pubkey setting is the base64 of the whole .pub file, not of the bare key.
    world->pubkey = base64(slurp(world->dir / "ours.pub"));
    // Fails the suite early if the encoded key file does not have the length the tests expect.
    ASSERT_EQ(world->pubkey.size(), 152u);

    const auto port_file = world->dir / "port";
    world->server = ::fork();
    ASSERT_GE(world->server, 0);
    // The child replaces itself with the Python HTTPS server serving root; if exec fails it leaves
    // with 127 at once, without running the parent's test code.
    if (world->server == 0) {
      const auto script = std::string(VORN_SOURCE_DIR) + "/host/update/tests/https_server.py";
      ::execlp("python3", "python3", script.c_str(), (world->dir / "server.pem").c_str(),
               (world->dir / "server.key").c_str(), world->root.c_str(), port_file.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls up to 200 times, 50 ms apart (about ten seconds), for the server to write its port
    // file.
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(port_file)) << "the test server did not start";
    world->port = std::stoi(slurp(port_file));
  }

  static void TearDownTestSuite() {
    // world is still null if setup failed before allocating it.
    if (world == nullptr) return;
    if (world->server > 0) {
      ::kill(world->server, SIGTERM);
      ::waitpid(world->server, nullptr, 0);
    }
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing during teardown.
    fs::remove_all(world->dir, ec);
    delete world;
    world = nullptr;
  }

  // Each test gets its own install folder named after the test, holding a fresh executable
  // old_program. The server's routes are reset to an empty table, so one test's overrides never
  // reach the next.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_name = info->name();
    m_install = world->dir / "installed" / m_name;
    fs::create_directories(m_install);
    m_program = m_install / "vorn";
    spit(m_program, old_program);
    fs::permissions(m_program, fs::perms(0755));
    spit(world->root / "routes.json", "{}");
  }

  // A release of `version` made by scripts/release, served under /NAME/.
  fs::path release(const std::string& version, const std::string& extra = "",
                   const std::string& key = "ours.key", const std::string& program = new_program) {
    // Each test publishes under root/NAME, so feeds and package URLs never collide between tests;
    // the feed's base URL is world->url(m_name).
    const auto out = world->root / m_name;
    const auto source = world->dir / (m_name + "-program");
    spit(source, program);
    // The tests rely on scripts/release writing update.json, vorn_VERSION_TARGET and its .minisig
    // into out; extra carries flags such as --target or --legacy.
    sh(quote(std::string(VORN_SOURCE_DIR) + "/scripts/release") + " " + version + " --secret-key " +
       quote((world->dir / key).string()) + " --program " + quote(source.string()) + " --out " +
       quote(out.string()) + " --base-url " + quote(world->url(m_name)) +
       " --notes 'Corrections' " + extra);
    return out;
  }

  // Points at this test's feed with the test authority and our key, running as version 0.1.0.
  [[nodiscard]] UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {world->url(m_name + "/update.json")};
    s.pubkey = world->pubkey;
    s.current_version = "0.1.0";
    s.program = m_program;
    s.ca_file = world->ca;
    // A list that does not exist, so the package-manager check finds nothing.
    s.package_list = world->dir / "no-such-list";
    return s;
  }

  // Overrides what the server answers for given paths, with a status, a body or a cut.
  void route(const std::string& json) { spit(world->root / "routes.json", json); }

  // The program and its folder are exactly as before.
  void expect_unchanged() {
    // Both the bytes of the program and the folder contents are checked: no staging file or
    // .previous link may remain beside vorn.
    EXPECT_EQ(slurp(m_program), old_program);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_install))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"vorn"}) << "left behind in the install folder";
  }

  // Checks, expects an offer, installs, and answers the refusal text.
  std::string refusal(const UpdaterSettings& s) {
    // An offer is required first, so any refusal seen here comes from downloading or installing,
    // never from the check.
    auto updater = make_updater(s);
    const auto offer = updater->check();
    EXPECT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());
    if (!offer || !*offer) return {};
    const auto installed = updater->download_and_install((*offer)->version);
    EXPECT_FALSE(installed) << "installed a package that should have been refused";
    expect_unchanged();
    // Answers the refusal text, or empty text when the install wrongly succeeded.
    return installed ? std::string() : installed.error();
  }

  std::string m_name;
  fs::path m_install;
  fs::path m_program;
};

// The five cases are: 204 means no update; 500 and a missing feed (404) are status errors; an HTML
// body is an invalid feed; a feed at the running version parses but offers nothing.
TEST_F(UpdaterOverHttps, ChecksAnswerNothingOrAClearFailure) {
  release("0.2.0");
  struct Case {
    std::string routes;
    std::string feed_path;
    std::string expected;  // empty: no update
  };
  const auto path = "/" + m_name + "/update.json";
  const Case cases[] = {
      {R"({")" + path + R"(":{"status":204}})", "update.json", ""},
      {R"({")" + path + R"(":{"status":500,"body":"boom"}})", "update.json",
       "Le serveur de mises à jour a répondu avec le statut 500."},
      {R"({")" + path + R"(":{"status":200,"body":"<html>maintenance</html>"}})", "update.json",
       "Le flux de mises à jour est invalide : ce n'est pas du JSON."},
      {R"({")" + path +
           R"(":{"status":200,"body":"{\"version\":\"0.1.0\",\"url\":\"https://x\",\"signature\":\"s\"}"}})",
       "update.json", ""},
      {"{}", "missing.json", "Le serveur de mises à jour a répondu avec le statut 404."},
  };
  for (const auto& c : cases) {
    route(c.routes);
    auto s = settings();
    s.endpoints = {world->url(m_name + "/" + c.feed_path)};
    const auto offer = make_updater(s)->check();
    if (c.expected.empty()) {
      ASSERT_TRUE(offer) << c.routes << ": " << offer.error();
      EXPECT_FALSE(*offer) << c.routes;
    } else {
      ASSERT_FALSE(offer) << c.routes;
      EXPECT_EQ(offer.error(), c.expected);
    }
  }
  // Checks alone must never touch the install folder.
  expect_unchanged();
}

// scripts/release with --target lists the package only under windows-x86_64, so nothing is offered
// for linux-x86_64.
TEST_F(UpdaterOverHttps, ANewerVersionForAnotherPlatformOnlyIsNoUpdate) {
  release("0.2.0", "--target windows-x86_64");
  const auto offer = make_updater(settings())->check();
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_FALSE(*offer);
}

TEST_F(UpdaterOverHttps, RefusesServersItCannotTrustAndOversizedFeeds) {
  release("0.2.0");
  auto untrusted = settings();
  // Each of the three settings fails in its own way. Without ca_file the server's certificate is
  // not accepted. A plain http endpoint is rejected before any request. A 64-byte limit is smaller
  // than the feed.
  untrusted.ca_file.clear();  // the system's authorities do not know ours
  auto plain = settings();
  plain.endpoints = {"http://127.0.0.1:" + std::to_string(world->port) + "/" + m_name +
                     "/update.json"};
  auto small = settings();
  small.max_feed_bytes = 64;
  const std::pair<UpdaterSettings, std::string> cases[] = {
      {untrusted, "certificat non valable"},
      {plain, "n'est pas une adresse HTTPS"},
      {small, "dépasse la taille permise"},
  };
  for (const auto& [s, expected] : cases) {
    const auto offer = make_updater(s)->check();
    ASSERT_FALSE(offer) << expected;
    EXPECT_NE(offer.error().find(expected), std::string::npos) << offer.error();
  }
}

TEST_F(UpdaterOverHttps, InstallsAGoodPackageKeepingThePreviousProgramUntilTheNewOneStarts) {
  // Both package flavours that scripts/release can produce must install.
  for (const std::string flavour : {"", "--legacy"}) {
    // The first pass replaced the program, so it is reset before each release.
    spit(m_program, old_program);
    release("0.2.0", flavour);
    auto updater = make_updater(settings());
    const auto offer = updater->check();
    ASSERT_TRUE(offer && *offer) << (offer ? "none" : offer.error());
    EXPECT_EQ((*offer)->version, "0.2.0");
    EXPECT_EQ((*offer)->notes, "Corrections");
    const auto installed = updater->download_and_install("0.2.0");
    ASSERT_TRUE(installed) << flavour << ": " << installed.error();
    EXPECT_EQ(slurp(m_program), new_program);
    EXPECT_EQ(fs::status(m_program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // After the install the old program stays reachable under the .previous name, and
    // finish_update removes it.
    const auto previous = previous_program_path(m_program);
    EXPECT_EQ(slurp(previous), old_program);
    finish_update(m_program);
    EXPECT_FALSE(fs::exists(previous));
  }
}

// Download is refused before a check; install is refused before a download; a download alone
// leaves the program as it was.
TEST_F(UpdaterOverHttps, DownloadThenInstallAreSeparateSteps) {
  release("0.2.0");
  auto updater = make_updater(settings());
  EXPECT_EQ(updater->download("0.2.0").error(),
            "Aucune mise à jour vers la version 0.2.0 n'a été trouvée par la "
            "dernière "
            "vérification : vérifiez d'abord.");
  ASSERT_TRUE(updater->check());
  EXPECT_FALSE(updater->install("0.2.0"));
  ASSERT_TRUE(updater->download("0.2.0"));
  EXPECT_EQ(slurp(m_program), old_program);  // downloaded, not yet installed
  ASSERT_TRUE(updater->install("0.2.0"));
  EXPECT_EQ(slurp(m_program), new_program);
}

TEST_F(UpdaterOverHttps, RefusesEveryBadPackageAndLeavesTheProgramUntouched) {
  // Signed by another key.
  release("0.2.0", "", "other.key");
  EXPECT_EQ(refusal(settings()),
            "Mise à jour refusée : le paquet est signé "
            "par une autre clé que celle de Vorn "
            "(identifiant de clé différent).");

  // Altered after signing.
  auto out = release("0.2.0");
  const auto package = out / "vorn_0.2.0_linux-x86_64";
  auto bytes = slurp(package);
  // Flips the low bit of the middle byte, so the file keeps its size but fails the signature.
  bytes[bytes.size() / 2] ^= 0x01;
  spit(package, bytes);
  EXPECT_EQ(refusal(settings()),
            "Mise à jour refusée : la signature ne "
            "correspond pas au paquet téléchargé (paquet "
            "altéré ou incomplet).");

  // The trusted comment of the signature file altered.
  out = release("0.2.0");
  auto signature = slurp(package.string() + ".minisig");
  const auto at = signature.find("trusted comment: vorn 0.2.0");
  ASSERT_NE(at, std::string::npos);
  // 27 is the length of "trusted comment: vorn 0.2.0", which is replaced by a text of equal
  // length.
  signature.replace(at, 27, "trusted comment: vorn 9.9.9");
  auto feed = slurp(out / "update.json");
  const auto old_sig = base64(slurp(package.string() + ".minisig"));
  // The feed carries the base64 of the .minisig file, so the altered file is re-encoded and
  // substituted for the original text.
  feed.replace(feed.find(old_sig), old_sig.size(), base64(signature));
  spit(out / "update.json", feed);
  EXPECT_EQ(refusal(settings()),
            "Mise à jour refusée : le commentaire de "
            "confiance de la signature a été altéré.");

  // A signature that is no minisign signature at all.
  out = release("0.2.0");
  feed = slurp(out / "update.json");
  const auto good_sig = base64(slurp(package.string() + ".minisig"));
  // A short base64 text that does not parse as a minisign signature.
  feed.replace(feed.find(good_sig), good_sig.size(), "AAAA");
  spit(out / "update.json", feed);
  EXPECT_EQ(refusal(settings()), "Mise à jour refusée : la signature du paquet est illisible.");

  // A key setting that is no minisign key.
  release("0.2.0");
  auto garbled = settings();
  // Valid base64 that the minisign parser rejects as a key.
  garbled.pubkey = "bm90IGEga2V5";
  EXPECT_EQ(refusal(garbled),
            "Mise à jour refusée : la clé publique de mise à "
            "jour n'est pas une clé minisign.");

  // A download cut short.
  release("0.2.0", "", "ours.key", new_program + std::string(4096, '#'));
  route(R"({"/)" + m_name + R"(/vorn_0.2.0_linux-x86_64":{"cut":100}})");
  EXPECT_EQ(refusal(settings()),
            "Téléchargement de la mise à jour impossible "
            ": le téléchargement a été interrompu "
            "avant la fin.");
  // Routes are cleared so the cut does not affect the cases that follow.
  route("{}");

  // Larger than the limit.
  auto small = settings();
  // 32 bytes is smaller than the package, so the download stops at the limit.
  small.max_package_bytes = 32;
  EXPECT_EQ(refusal(small),
            "Mise à jour refusée : le paquet dépasse la taille permise (32 octets).");

  // A build with no key refuses every package.
  auto keyless = settings();
  keyless.pubkey.clear();
  EXPECT_EQ(refusal(keyless),
            "Mise à jour refusée : cette version de Vorn a été construite sans "
            "clé publique de "
            "mise à jour, aucun paquet ne peut être vérifié.");
}

TEST_F(UpdaterOverHttps, ASignedPackageInstallsOnlyAsTheVersionAndPlatformItWasSignedFor) {
  // An old release, signed "vorn 0.0.9 linux-x86_64", offered as a new one.
  auto out = release("0.0.9");
  auto feed = slurp(out / "update.json");
  // The spacing matches what scripts/release writes; the assertion fails loudly if that text is
  // not found.
  const std::string old_version = R"("version": "0.0.9")";
  ASSERT_NE(feed.find(old_version), std::string::npos) << feed;
  feed.replace(feed.find(old_version), old_version.size(), R"("version": "9.9.9")");
  spit(out / "update.json", feed);
  EXPECT_EQ(refusal(settings()),
            "Mise à jour refusée : le paquet est signé "
            "pour la version 0.0.9, pas pour la version "
            "9.9.9 annoncée.");

  // A release for another platform listed under ours.
  out = release("0.2.0", "--target linux-aarch64");
  feed = slurp(out / "update.json");
  const std::string other_platform = R"("linux-aarch64": {)";
  ASSERT_NE(feed.find(other_platform), std::string::npos) << feed;
  // The package and its signature still say linux-aarch64; only the feed's key changes.
  feed.replace(feed.find(other_platform), other_platform.size(), R"("linux-x86_64": {)");
  spit(out / "update.json", feed);
  EXPECT_EQ(refusal(settings()),
            "Mise à jour refusée : le paquet est signé "
            "pour la plateforme linux-aarch64, pas pour "
            "linux-x86_64.");
}

TEST_F(UpdaterOverHttps, TheFileInstalledIsTheFileVerified) {
  release("0.2.0");
  // Lists the staging files of the form .vorn-update-XXXXXX in the install folder.
  const auto staged = [this] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(m_install))
      if (entry.path().filename().string().starts_with(".vorn-update-")) found.push_back(entry);
    return found;
  };
  const std::string swapped = "#!/bin/sh\necho 'not what was signed'\n";
  // Rewritten in place, then replaced by another file of the same name.
  for (const bool same_file : {true, false}) {
    auto updater = make_updater(settings());
    ASSERT_TRUE(updater->check());
    ASSERT_TRUE(updater->download("0.2.0"));
    const auto files = staged();
    ASSERT_EQ(files.size(), 1u);
    if (!same_file) fs::remove(files[0]);
    spit(files[0], swapped);
    fs::permissions(files[0], fs::perms(0755));
    EXPECT_EQ(updater->install("0.2.0").error(),
              "Mise à jour refusée : le paquet téléchargé a été modifié après "
              "sa vérification, "
              "téléchargez-le à nouveau.")
        << same_file;
    expect_unchanged();
  }
}

TEST_F(UpdaterOverHttps, LeftoversOfAnInterruptedUpdateNeitherBlockNorStay) {
  release("0.2.0");
  // A leftover .previous that is a non-empty folder must not block the install.
  fs::create_directories(previous_program_path(m_program) / "inside");
  // A download killed long ago, and one another run may still be writing.
  const auto stale = m_install / ".vorn-update-AbC123";
  const auto recent = m_install / ".vorn-update-XyZ789";
  spit(stale, std::string(1 << 20, '#'));
  // Two hours old is older than any download may take, so check removes it; the recent one may
  // belong to a running download and stays.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  spit(recent, "#");
  auto updater = make_updater(settings());
  ASSERT_TRUE(updater->check());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));
  // Removed by hand, since check deliberately left it.
  fs::remove(recent);
  const auto installed = updater->download_and_install("0.2.0");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(slurp(m_program), new_program);
  EXPECT_EQ(slurp(previous_program_path(m_program)), old_program);
}

TEST_F(UpdaterOverHttps, AFeedPointingToPlainHttpIsRefused) {
  const auto out = release("0.2.0");
  auto feed = slurp(out / "update.json");
  feed.replace(feed.find("\"https://"), 9, "\"http://");
  spit(out / "update.json", feed);
  const auto offer = make_updater(settings())->check();
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), "L'adresse du paquet n'est pas une adresse HTTPS : http://127.0.0.1:" +
                               std::to_string(world->port) + "/" + m_name +
                               "/vorn_0.2.0_linux-x86_64.");
  expect_unchanged();
}

TEST_F(UpdaterOverHttps, LeavesAProgramOfThePackageManagerToIt) {
  release("0.2.0");
  auto s = settings();
  s.package_list = m_install / "vorn.list";
  // Lists the program's path among other lines, as the system's package manager does for the files
  // it installed.
  spit(s.package_list, "/.\n/usr\n" + m_program.string() + "\n");
  const auto offer = make_updater(s)->check();
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), "Vorn a été installé par le gestionnaire de paquets du système (" +
                               m_program.string() +
                               ") : ses mises à jour passent par lui (apt), pas par Vorn.");
  // Removed so that expect_unchanged sees only vorn in the folder.
  fs::remove(s.package_list);
  expect_unchanged();
}

TEST_F(UpdaterOverHttps, TheRestartedProgramIsTheNewVersion) {
  release("0.2.0");
  // The probe runs as 0.1.0, installs 0.2.0 over itself and restarts with its own arguments. The
  // new program echoes them, so the output shows that the restarted process is the new version.
  fs::copy_file(VORN_UPDATE_PROBE, m_program, fs::copy_options::overwrite_existing);
  const auto output =
      sh(quote(m_program.string()) + " " + quote(world->url(m_name + "/update.json")) + " " +
         quote(world->ca.string()) + " " + quote(world->pubkey));
  EXPECT_NE(output.find("installed 0.2.0, restarting"), std::string::npos) << output;
  EXPECT_NE(output.find("vorn 0.2.0 running with " + world->url(m_name + "/update.json")),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace vorn::host::update
