// The running operating system's version and comparisons against it.
//
// The version comes from the system's version property list, read once per
// process and cached: the first call of operatingSystemVersion() reads it under
// a one-time guard, so the file is read at most once and no caller ever sees a
// half-filled cache; later calls only format the cached numbers. A missing or
// unreadable file, or one without "ProductVersion", is no error: the version
// is then "0.0.0" for the life of the process (the case on systems that do not
// keep that file).
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class QNPlatform {
 public:
  // Where the system keeps its product version.
  static constexpr const char* kSystemVersionPath =
      "/System/Library/CoreServices/SystemVersion.plist";
  // Key of the version text inside that property list.
  static constexpr const char* kProductVersionKey = "ProductVersion";

  QNPlatform() = delete;

  // "major.minor.patch" of the running system, for example "10.15.7";
  // "0.0.0" when the version cannot be read.
  [[nodiscard]] static std::string operatingSystemVersion();

  // True unless `version` (components separated by ".", padded with ".0" to
  // three components; nothing is cut from longer texts) orders after the
  // running system's version in the numeric-aware comparison. An absent
  // version counts as "0.0.0".
  [[nodiscard]] static bool isOperatingSystemAtLeastVersion(
      const std::optional<std::string>& version);

  // True when each component that `version` gives, at most three, equals the
  // running system's component as text ("10.015" differs from "10.15"). An
  // absent version has no components and gives true; "" has one empty one.
  [[nodiscard]] static bool isOperatingSystemEqualTo(const std::optional<std::string>& version);

  // The uncached building blocks, for callers (and tests) that bring their own
  // version file or system version text.

  // Reads the property list at `path` (XML or binary) and returns its product
  // version as "major.minor.patch", "0.0.0" when it cannot.
  [[nodiscard]] static std::string versionFromFile(const std::string& path);
  // Turns a product version text ("11.0", "13", "10.15.7") into
  // "major.minor.patch": missing components are 0, each component counts by its
  // leading decimal integer (clamped to the signed 32-bit range).
  [[nodiscard]] static std::string normalizedVersion(std::string_view productVersion);
  // The comparisons above against a given system version text.
  [[nodiscard]] static bool isVersionAtLeast(std::string_view systemVersion,
                                             const std::optional<std::string>& wanted);
  [[nodiscard]] static bool isVersionEqual(std::string_view systemVersion,
                                           const std::optional<std::string>& version);
  // Numeric-aware ordering of two texts: digit runs at the same place compare
  // by value (9 before 15), other characters by code, a text used up first
  // orders first. Negative, zero or positive like strcmp.
  [[nodiscard]] static int compareNumeric(std::string_view left, std::string_view right);
};
