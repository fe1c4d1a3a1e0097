#include "relay_service.hpp"

namespace vorn::relay_server {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Reply storage_failure(std::string error) {
  return Reply{error_answer("Relay storage failure"), std::move(error), std::nullopt};
}

std::expected<std::unique_ptr<RelayService>, std::string> RelayService::open(
    const std::string& path, ServiceLimits limits) {
  auto db = Database::open(path);
  if (!db) return std::unexpected(db.error());
  auto service = std::make_unique<RelayService>(std::move(*db), limits);
  if (auto r = service->m_mailbox.create_schema(); !r) return std::unexpected(r.error());
  if (auto r = service->m_ledger.create_schema(); !r) return std::unexpected(r.error());
  return service;
}

RelayService::RelayService(Database db, ServiceLimits limits)
    : m_db(std::move(db)), m_mailbox(m_db), m_ledger(m_db), m_limits(limits) {}

Reply RelayService::handle(const Request& request, std::int64_t now_ms) {
  return std::visit(
      Overloaded{
          [&](const PushEnvelope& push) -> Reply {
            auto r = m_mailbox.push(push.envelope, now_ms);
            if (!r) return storage_failure(r.error());
            return Reply{push_confirmation(), {}, std::nullopt};
          },
          [&](const PollEnvelopes& poll_request) { return poll(poll_request, now_ms); },
          [&](const BalanceQuery& query) -> Reply {
            auto balance = m_ledger.balance(query.address);
            if (!balance) return storage_failure(balance.error());
            return Reply{balance_answer(query.address, *balance), {}, std::nullopt};
          },
          [&](const FaucetRequest& faucet) -> Reply {
            auto outcome =
                m_ledger.faucet(faucet.address, faucet.amount, m_limits.faucet_cap, now_ms);
            if (!outcome) return storage_failure(outcome.error());
            return Reply{faucet_answer(outcome->success, outcome->message, outcome->balance),
                         outcome->success ? std::string() : outcome->message, std::nullopt};
          },
          [&](const CoinTransfer& transfer) -> Reply {
            auto outcome = m_ledger.transfer(transfer.transfer, now_ms);
            if (!outcome) return storage_failure(outcome.error());
            return Reply{transfer_answer(outcome->accepted, outcome->message),
                         outcome->accepted ? std::string() : outcome->message, std::nullopt};
          },
      },
      request);
}

void RelayService::forget_old_marks(std::int64_t now_ms) {
  // Past its window a signature is refused anyway, so its mark can go.
  const auto now = static_cast<std::uint64_t>(now_ms);
  const auto oldest = now > m_limits.poll_window_ms ? now - m_limits.poll_window_ms : 0;
  while (!m_poll_marks.empty() && m_poll_marks.begin()->first.first < oldest)
    m_poll_marks.erase(m_poll_marks.begin());
}

Reply RelayService::poll(const PollEnvelopes& poll, std::int64_t now_ms) {
  forget_old_marks(now_ms);
  auto key = std::make_pair(poll.timestamp, poll.to);
  auto mark = m_poll_marks.find(key);
  if (mark == m_poll_marks.end()) {
    auto high = m_mailbox.high_water();
    if (!high) return storage_failure(high.error());
    mark = m_poll_marks.emplace(std::move(key), *high).first;
  }
  auto envelopes = m_mailbox.pending(poll.to, mark->second, m_limits.poll_batch);
  if (!envelopes) return storage_failure(envelopes.error());

  Reply reply{poll_answer(*envelopes), {}, std::nullopt};
  if (!envelopes->empty()) {
    Delivery delivery{poll.to, poll.timestamp, {}};
    for (const auto& stored : *envelopes) delivery.ids.push_back(stored.id);
    reply.delivery = std::move(delivery);
  }
  return reply;
}

std::expected<AckResult, std::string> RelayService::acknowledge(const Delivery& delivery,
                                                                std::int64_t now_ms) {
  return m_mailbox.acknowledge(delivery.recipient, delivery.poll_timestamp, delivery.ids, now_ms);
}

std::expected<void, std::string> RelayService::maintain(std::int64_t now_ms) {
  forget_old_marks(now_ms);
  if (auto r = m_mailbox.purge_delivered(now_ms - m_limits.delivered_retention_ms); !r)
    return std::unexpected(r.error());
  if (auto r = m_ledger.purge_grants(now_ms); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace vorn::relay_server
