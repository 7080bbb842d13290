// ExifTool, Exiv2 and ImageMagick as the judges of a written file: what
// they read, what -validate warns about, every tag a write must keep, and
// the pixels.
#ifndef PICMETA_TESTS_ORACLES_HPP
#define PICMETA_TESTS_ORACLES_HPP

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace oracles {

// The program's path found in PATH, or empty.
inline std::string which(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string candidate = dirs.substr(from, to - from) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return {};
}

inline nlohmann::json exiftool_json(const std::vector<std::string> &args, const std::string &path) {
  std::vector<std::string> argv{which("exiftool"), "-j", "-a", "-G1"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  const auto done = testing_process::run({argv, {}, {}, {}, {}});
  const auto json = nlohmann::json::parse(done.out, nullptr, false);
  if (!json.is_array() || json.empty()) throw std::runtime_error("exiftool: " + done.err);
  return json[0];
}

// The warnings of `exiftool -validate`, one a line.
inline std::set<std::string> warnings(const std::string &path) {
  const auto done = testing_process::run(
      {{which("exiftool"), "-a", "-s", "-validate", "-warning", path}, {}, {}, {}, {}});
  std::set<std::string> out;
  for (std::size_t from = 0; from < done.out.size();) {
    std::size_t to = done.out.find('\n', from);
    if (to == std::string::npos) to = done.out.size();
    const std::string line = done.out.substr(from, to - from);
    if (line.starts_with("Warning")) out.insert(line);
    from = to + 1;
  }
  return out;
}

// Every tag outside the metadata that the write changes.
inline std::map<std::string, std::string> other_tags(const std::string &path) {
  std::map<std::string, std::string> out;
  const nlohmann::json tags = exiftool_json({}, path);
  for (const auto &[key, value] : tags.items()) {
    const bool written =
        key.starts_with("XMP") || key.starts_with("IPTC") || key.starts_with("System:") ||
        key.starts_with("File:") || key.starts_with("Composite:") || key.starts_with("ExifTool:") ||
        key == "Photoshop:IPTCDigest" || key == "SourceFile" ||
        key.ends_with(":MPImageStart") ||      // checked by MpfOffsetsMoveWithTheImages
        key.ends_with(":ApplicationNotes") ||  // a TIFF's XMP, as bytes
        // where the media data boxes of a HEIF file lie (one is added)
        key.starts_with("QuickTime:MediaData") ||
        key == "RIFF:WebP_Flags";  // a WebP's flags tell that it has XMP
    if (!written) out[key] = value.dump();
  }
  return out;
}

// A digest of the decoded pixels (ImageMagick's signature), or empty when
// ImageMagick cannot decode the file.
inline std::string pixels(const std::string &path) {
  const std::string identify = which("identify");
  if (identify.empty()) return {};
  const auto done =
      testing_process::run({{identify, "-format", "%#\\n", path + "[0]"}, {}, {}, {}, {}});
  if (done.status != 0) return {};
  return done.out;
}

}  // namespace oracles

#endif
