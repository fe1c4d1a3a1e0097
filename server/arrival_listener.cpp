#include "server/arrival_listener.hpp"

#include "pq/connection.hpp"
#include "server/postgres_store.hpp"

namespace vorn::relay_server {
namespace {

constexpr auto wait_slice = std::chrono::milliseconds(100);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Bytes arrival_recipient(std::string_view payload) {
  // Anyone who may connect to the database could send on the channel: only a key's worth of hex
  // is taken.
  if (payload.size() != 64) return {};
  Bytes out;
  for (std::size_t i = 0; i < payload.size(); i += 2) {
    const int high = hex_digit(payload[i]);
    const int low = hex_digit(payload[i + 1]);
    if (high < 0 || low < 0) return {};
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

ArrivalListener::ArrivalListener(std::string conninfo, OnArrival on_arrival, OnEvent on_event,
                                 std::chrono::milliseconds retry)
    : m_conninfo(std::move(conninfo)),
      m_on_arrival(std::move(on_arrival)),
      m_on_event(std::move(on_event)),
      m_retry(retry),
      m_thread([this] { loop(); }) {}

ArrivalListener::~ArrivalListener() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

// False once stopping.
bool ArrivalListener::pause(std::chrono::milliseconds how_long) {
  std::unique_lock lock(m_mutex);
  return !m_wake.wait_for(lock, how_long, [&] { return m_stopping; });
}

void ArrivalListener::loop() {
  bool reported_loss = false;
  while (pause(std::chrono::milliseconds(0))) {
    auto conn = pq::Connection::open(m_conninfo, {.name = "Relay database",
                                                  .application_name = "vorn-relay listener",
                                                  .connect_timeout_s = 5});
    std::expected<void, std::string> listened;
    if (conn) listened = conn->listen(arrival_channel);
    if (!conn || !listened) {
      if (!reported_loss) {
        m_on_event("vorn-relay: cannot listen for arrivals: " +
                   (conn ? listened.error() : conn.error()) + "; trying again");
        reported_loss = true;
      }
      if (!pause(m_retry)) return;
      continue;
    }
    if (reported_loss) m_on_event("vorn-relay: listening for arrivals again");
    reported_loss = false;
    m_listening = true;
    while (pause(std::chrono::milliseconds(0))) {
      auto heard = conn->wait_notifications(wait_slice);
      if (!heard) {
        m_listening = false;
        m_on_event("vorn-relay: lost the arrivals connection: " + heard.error());
        reported_loss = true;
        break;
      }
      for (const auto& notification : *heard)
        if (auto recipient = arrival_recipient(notification.payload); !recipient.empty())
          m_on_arrival(std::move(recipient));
    }
    m_listening = false;
  }
}

}  // namespace vorn::relay_server
