#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, pre-release, build) and their order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host::update {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // empty: a release
};

/// Reads "1.2.3", "v1.2.3", "1.2.3-rc.1+build.5"; none for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

/// Precedence as semantic versioning orders it; build metadata is ignored.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace vorn::host::update
