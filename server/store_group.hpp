#pragma once
// The transaction that a group of storage jobs shares, for the database thread's group commit.

#include <expected>
#include <memory>
#include <string>

namespace vorn::relay_server {

/// One group's transaction; rolls back at scope end unless committed.
class StoreGroup {
 public:
  virtual ~StoreGroup() = default;
  /// False once a job's failure has undone the group's writes (nothing of it may be reported kept).
  [[nodiscard]] virtual bool intact() const = 0;
  /// Why the group is no longer intact.
  [[nodiscard]] virtual std::string broken_reason() const = 0;
  virtual std::expected<void, std::string> commit() = 0;
};

/// Opens the groups' transactions.
class GroupOpener {
 public:
  virtual ~GroupOpener() = default;
  /// `flush`: the commit reaches the disk before it returns; otherwise it only survives the
  /// process. A store whose every call commits by itself answers an empty group.
  virtual std::expected<std::unique_ptr<StoreGroup>, std::string> begin_group(bool flush) = 0;
};

/// The group of a store whose every call is a transaction of its own.
class SelfCommittingGroup final : public StoreGroup {
 public:
  [[nodiscard]] bool intact() const override { return true; }
  [[nodiscard]] std::string broken_reason() const override { return {}; }
  std::expected<void, std::string> commit() override { return {}; }
};

}  // namespace vorn::relay_server
