/*
 * Derives a three-part version from a property list and compares wanted versions with it. A file
 * that cannot be read or has no usable version text turns into an empty text, which
 * normalizedVersion() makes "0.0.0". The "at least" test orders by numeric value through
 * compareNumeric(), while the "equal" test compares components as text, so they can differ:
 * against "10.15.0", a wanted "10.015" passes the first and fails the second.
 */
#include "QNPlatform.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "QNPropertyList.h"
#include "QNText.h"

namespace {

std::vector<std::string> splitAtDots(std::string_view text) {
  std::vector<std::string> parts;
  for (std::string_view part : QNText::split(text, [](char32_t c) { return c == U'.'; }))
    parts.emplace_back(part);
  return parts;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The product version text of a version file's dictionary, if it has one.
std::optional<std::string> productVersionFrom(const nlohmann::json& versionFile) {
  if (!versionFile.is_object()) return std::nullopt;
  const auto found = versionFile.find(QNPlatform::kProductVersionKey);
  // A value of another type counts as missing, since get<std::string>() would throw on it.
  if (found == versionFile.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

struct VersionCache {
  std::once_flag once;
  std::string text;  // written once under `once`, read-only afterwards
};

VersionCache& versionCache() {
  static VersionCache cache;
  return cache;
}

}  // namespace

std::string QNPlatform::normalizedVersion(std::string_view productVersion) {
  // A missing version text arrives here as "", whose one empty component
  // reads as 0 just like the components it lacks.
  std::vector<std::string> parts = splitAtDots(productVersion);
  std::int32_t numbers[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < parts.size(); ++i)
    numbers[i] = QNText::leadingInteger<std::int32_t>(parts[i]);
  // Three 32-bit numbers of at most 11 characters, two dots and the terminator need 36 bytes, so
  // nothing is cut off.
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d", numbers[0], numbers[1], numbers[2]);
  return text;
}

std::string QNPlatform::versionFromFile(const std::string& path) {
  const std::optional<nlohmann::json> data = QNPropertyList::readFile(path);
  const std::optional<std::string> product = data ? productVersionFrom(*data) : std::nullopt;
  return normalizedVersion(product.value_or(std::string()));
}

std::string QNPlatform::operatingSystemVersion() {
  VersionCache& cache = versionCache();
  // Callers arriving during the first read block until it is done, which makes the unlocked read
  // of the text below sound. If the read threw, the next caller would try again.
  std::call_once(cache.once, [&cache] { cache.text = versionFromFile(kSystemVersionPath); });
  return cache.text;
}

int QNPlatform::compareNumeric(std::string_view left, std::string_view right) {
  std::size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    if (isDigit(left[i]) && isDigit(right[j])) {
      // Compare the runs by value without converting, so no length overflows:
      // drop leading zeros, then the longer run is larger, else digit by digit.
      std::size_t leftEnd = i, rightEnd = j;
      while (leftEnd < left.size() && isDigit(left[leftEnd])) ++leftEnd;
      while (rightEnd < right.size() && isDigit(right[rightEnd])) ++rightEnd;
      // Both loops stop at the run's last digit, so "000" is compared as "0" and not as an empty
      // run.
      std::size_t a = i, b = j;
      while (a + 1 < leftEnd && left[a] == '0') ++a;
      while (b + 1 < rightEnd && right[b] == '0') ++b;
      std::size_t leftDigits = leftEnd - a, rightDigits = rightEnd - b;
      // For "10.9" and "10.15" the first runs and the dots match, then one digit against two gives
      // -1.
      if (leftDigits != rightDigits) return leftDigits < rightDigits ? -1 : 1;
      int order = left.substr(a, leftDigits).compare(right.substr(b, rightDigits));
      if (order != 0) return order < 0 ? -1 : 1;
      // Equal runs may differ in length, as "015" and "15" do, so each side skips its own.
      i = leftEnd;
      j = rightEnd;
      continue;
    }
    // Unsigned, so bytes above 127 order after ASCII whether or not plain char is signed.
    unsigned char a = static_cast<unsigned char>(left[i]);
    unsigned char b = static_cast<unsigned char>(right[j]);
    if (a != b) return a < b ? -1 : 1;
    ++i;
    ++j;
  }
  bool leftDone = i >= left.size(), rightDone = j >= right.size();
  if (leftDone && rightDone) return 0;
  // With all else equal the shorter text orders first: "10.15" comes before "10.15.0".
  return leftDone ? -1 : 1;
}

bool QNPlatform::isVersionAtLeast(std::string_view systemVersion,
                                  const std::optional<std::string>& wanted) {
  std::vector<std::string> parts;
  if (wanted) parts = splitAtDots(*wanted);
  while (parts.size() < 3) parts.emplace_back("0");
  std::string wantedText;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) wantedText += '.';
    wantedText += parts[i];
  }
  return compareNumeric(wantedText, systemVersion) <= 0;
}

bool QNPlatform::isVersionEqual(std::string_view systemVersion,
                                const std::optional<std::string>& version) {
  if (!version) return true;
  std::vector<std::string> wanted = splitAtDots(*version);
  std::vector<std::string> system = splitAtDots(systemVersion);
  for (std::size_t i = 0; i < wanted.size() && i < 3; ++i) {
    if (i >= system.size() || wanted[i] != system[i]) return false;
  }
  return true;
}

bool QNPlatform::isOperatingSystemAtLeastVersion(const std::optional<std::string>& version) {
  return isVersionAtLeast(operatingSystemVersion(), version);
}

bool QNPlatform::isOperatingSystemEqualTo(const std::optional<std::string>& version) {
  return isVersionEqual(operatingSystemVersion(), version);
}
