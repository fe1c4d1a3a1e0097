#include "host/delivery/delivery.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "host/platform/tests/test_credentials.hpp"
#include "relay_client/test_scripted_relay.hpp"

namespace vorn::host::delivery {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace scripted = relay_client::testing;

std::string base64url(std::span<const unsigned char> bytes) {
  std::string text(
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.pop_back();
  return text;
}

std::string envelope(std::string_view from, std::string_view id) {
  return R"({"to":"T","from":")" + std::string(from) +
         R"(","ciphertext":"C","nonce":"N","timestamp":1,"messageId":")" + std::string(id) +
         R"(","signature":"S"})";
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    dir = std::filesystem::temp_directory_path() /
          ("vorn-delivery-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    me = base64url(pk);
    credentials.items[std::string(key_record_item)] =
        Json{{"identityPublicKey", me}, {"identitySecretKey", base64url(sk)}}.dump();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // One answer of `delivery:next`, as the page gets it.
  Json next(Delivery& delivery, std::uint64_t seen) {
    auto answer = scripted::run(delivery.next(Json{{"identityPublicKey", me}, {"seen", seen}}));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : Json();
  }

  static std::vector<std::string> senders(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer["envelopes"]) out.push_back(e["sender"].get<std::string>());
    return out;
  }

  std::filesystem::path dir;
  platform::testing::MemoryCredentials credentials;
  std::string me;
};

TEST_F(DeliveryTest, ThePageIsHandedWhatContactsAndOwnDevicesSentNeverStrangers) {
  // Every poll is answered, a little later, with one envelope from a contact
  // and one from a stranger.
  scripted::ScriptedRelay relay(
      {scripted::pause(200ms),
       scripted::send(R"({"type":"pollEnvelopesV2Response","data":{"envelopes":[)" +
                      envelope("bob", "b-new") + "," + envelope("eve", "e-new") + "]}}")});
  history::History history(dir / "history.sqlite3", credentials);
  ASSERT_TRUE(history.set_contacts(std::vector<std::string>{"bob"}));
  // Left waiting by an earlier run.
  ASSERT_TRUE(history.keep_waiting({{"eve", envelope("eve", "e1")},
                                    {"bob", envelope("bob", "b1")},
                                    {me, envelope(me, "m1")},
                                    {"bob", envelope("bob", "b2")}}));
  RelayOrigins origins(dir / "origins.json", {"127.0.0.1:" + std::to_string(relay.port())});
  Settings settings;
  settings.page_wait = 3s;
  settings.first_page = 2;
  Delivery delivery(history, origins, credentials, dir / "device-id", settings);

  // A fresh page: the first of what waits, and word that there is more.
  auto answer = next(delivery, 0);
  EXPECT_EQ(senders(answer), (std::vector<std::string>{"bob", me}));
  EXPECT_EQ(answer["envelopes"][0]["envelope"]["messageId"], "b1");
  EXPECT_TRUE(answer["more"].get<bool>());

  // Then what the relay hands over: the stranger's is kept, not handed on.
  std::vector<std::string> fresh;
  for (int i = 0; i < 10 && fresh.empty(); ++i) {
    answer = next(delivery, answer["seen"].get<std::uint64_t>());
    fresh = senders(answer);
  }
  EXPECT_EQ(fresh, std::vector<std::string>{"bob"});
  EXPECT_FALSE(answer["more"].get<bool>());
  const auto waiting = history.waiting().value();
  EXPECT_TRUE(std::ranges::any_of(
      waiting, [](const auto& p) { return p.envelope.find("e-new") != std::string::npos; }));
  // Only the first poll acknowledged nothing; each later one what the one before handed over.
  auto requests = relay.requests();
  for (int i = 0; i < 100 && requests.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    requests = relay.requests();
  }
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].find(R"("ack":[])"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find(
                R"("ack":[{"from":"bob","messageId":"b-new"},{"from":"eve","messageId":"e-new"}])"),
            std::string::npos)
      << requests[1];
}

TEST_F(DeliveryTest, AnEmptyAnswerThatComesAtOnceIsNotPolledAgainAtOnce) {
  // A relay that ends every wait at once, as one does when the same device
  // polls it under another of its names, or when it has no room to hold.
  scripted::ScriptedRelay relay(
      {scripted::send(R"({"type":"pollEnvelopesV2Response","data":{"envelopes":[]}})")});
  history::History history(dir / "history.sqlite3", credentials);
  RelayOrigins origins(dir / "origins.json", {"127.0.0.1:" + std::to_string(relay.port())});
  Settings settings;
  settings.page_wait = 1s;
  settings.held_after = 250ms;
  Delivery delivery(history, origins, credentials, dir / "device-id", settings);

  const auto started = std::chrono::steady_clock::now();
  auto answer = next(delivery, 0);
  while (std::chrono::steady_clock::now() - started < 1s)
    answer = next(delivery, answer["seen"].get<std::uint64_t>());
  // About one poll a quarter second; without the pause, thousands.
  EXPECT_LE(relay.requests().size(), 8u);
}

}  // namespace
}  // namespace vorn::host::delivery
