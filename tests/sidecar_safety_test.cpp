// No byte of the user's is lost or mixed up: a file that already has the
// sidecar's name, a link there, a sidecar left by a failed read, two
// processes whose sidecar names coincide, and the JPEG itself, which is only
// ever opened for reading.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostile_files.hpp"
#include "jpeg_builder.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
#include "read_seams.hpp"

namespace {

using namespace testing_jpeg;
using hostile::fs::path;

Bytes jpeg_with_caption(std::string_view caption) {
  return jpeg({app13(resource(0x0404, cat({iim(120, caption), iim(25, "kw")})))});
}

struct FileState {
  std::vector<unsigned char> content;
  timespec atime{}, mtime{}, ctime{};
  ino_t inode = 0;
  mode_t mode = 0;
};

// The content, read without moving the access time (O_NOATIME).
std::vector<unsigned char> content_of(const path &p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + p.string());
  std::vector<unsigned char> content;
  unsigned char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    content.insert(content.end(), buffer, buffer + n);
  ::close(fd);
  return content;
}

FileState state_of(const path &p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p.string());
  FileState s;
  if (S_ISREG(st.st_mode)) s.content = content_of(p);
  s.atime = st.st_atim;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  s.inode = st.st_ino;
  s.mode = st.st_mode;
  return s;
}

// With `unread`, the access time must not have moved either (see
// age_access_time()).
void expect_unchanged(const FileState &before, const path &p, bool unread = false) {
  const FileState after = state_of(p);
  if (unread) {
    EXPECT_EQ(after.atime.tv_sec, before.atime.tv_sec) << p << " was read";
    EXPECT_EQ(after.atime.tv_nsec, before.atime.tv_nsec) << p << " was read";
  }
  EXPECT_EQ(after.content, before.content) << p;
  EXPECT_EQ(after.inode, before.inode) << p;
  EXPECT_EQ(after.mode, before.mode) << p;
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << p;
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << p;
  EXPECT_EQ(after.ctime.tv_sec, before.ctime.tv_sec) << p;
  EXPECT_EQ(after.ctime.tv_nsec, before.ctime.tv_nsec) << p;
}

// Puts the access time an hour before the modification time, so that even a
// "relatime" mount records the next read of the file.
void age_access_time(const path &p) {
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  const timespec times[2] = {{st.st_mtim.tv_sec - 3600, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::int32_t extract(const std::string &name) {
  return extractmarks(name.c_str(), static_cast<std::int32_t>(name.size() + 1));
}

// Reads `name`; the record must stay cleared when the read throws.
std::string caption_after_read(const std::string &name, int *error = nullptr) {
  picmeta::TPicMeta meta;
  meta.IPTCData()->setCaption("stale");
  meta.setFilename(name);
  try {
    meta.ReadIPTC();
  } catch (const picmeta::IOError &e) {
    if (error) *error = e.errnum();
    EXPECT_EQ(e.path(), picmeta::TPicMeta::SidecarName(name));
    EXPECT_NE(std::string(e.what()).find(e.path()), std::string::npos) << e.what();
    EXPECT_EQ(meta.IPTCData()->Caption(), "");
    throw;
  }
  return meta.IPTCData()->Caption();
}

// What may sit at the sidecar's name before a read: each must survive as it was.
struct Occupant {
  const char *name;
  void (*make)();
};

const Occupant occupants[] = {
    {"the user's own file", [] { hostile::write_file("a.tag", bytes("my notes, not a sidecar")); }},
    {"an empty file", [] { hostile::write_file("a.tag", {}); }},
    {"a link to the user's file",
     [] {
       hostile::write_file("notes.txt", bytes("precious"));
       hostile::fs::create_symlink("notes.txt", "a.tag");
     }},
    {"a dangling link", [] { hostile::fs::create_symlink("would-be-created", "a.tag"); }},
    {"a link to /dev/zero", [] { hostile::fs::create_symlink("/dev/zero", "a.tag"); }},
};

TEST(SidecarSafety, WhatHasTheSidecarsNameIsNeverTouched) {
  for (const Occupant &occupant : occupants) {
    SCOPED_TRACE(occupant.name);
    hostile::ScratchDir dir;
    hostile::write_file("a.jpg", jpeg_with_caption("mine"));
    occupant.make();
    age_access_time("a.tag");
    const bool had_notes = hostile::fs::exists("notes.txt");
    if (had_notes) age_access_time("notes.txt");
    const FileState before = state_of("a.tag");
    const FileState notes = had_notes ? state_of("notes.txt") : FileState{};

    EXPECT_EQ(extract("a.jpg"), PIXMARK_SIDECAR_EXISTS);
    expect_unchanged(before, "a.tag", true);

    int error = 0;
    EXPECT_THROW(caption_after_read("a.jpg", &error), picmeta::IOError);
    EXPECT_EQ(error, EEXIST);
    expect_unchanged(before, "a.tag", true);

    if (had_notes) expect_unchanged(notes, "notes.txt", true);
    EXPECT_FALSE(hostile::fs::exists(hostile::fs::symlink_status("would-be-created")));
  }
}

// A read whose sidecar reading fails leaves the sidecar behind.  The next
// read at that name, of the same file or of another, must say so, and never
// take the leftover bytes as its own.
TEST(SidecarSafety, LeftoverSidecarIsReportedNotRead) {
  hostile::ScratchDir dir;
  hostile::write_file("a.jpg", jpeg_with_caption("first file"));
  hostile::write_file("a.second.jpg", jpeg_with_caption("second file"));

  picmeta::TPicMeta failing;
  picmeta::detail::set_read_seams(failing, {{},
                                            {},
                                            [](int, void *, unsigned long) -> long {
                                              errno = EIO;
                                              return -1;
                                            },
                                            {}});
  failing.setFilename("a.jpg");
  EXPECT_THROW(failing.ReadIPTC(), picmeta::IOError);
  ASSERT_TRUE(hostile::fs::exists("a.tag")) << "the failed read's sidecar stays";
  const FileState leftover = state_of("a.tag");

  for (const char *next : {"a.second.jpg", "a.jpg"}) {
    SCOPED_TRACE(next);
    int error = 0;
    EXPECT_THROW(caption_after_read(next, &error), picmeta::IOError);
    EXPECT_EQ(error, EEXIST);
    expect_unchanged(leftover, "a.tag");
  }
}

// photos/a.2000.jpg and photos/a.2001.jpg both use "photos/a.tag".  Two
// processes reading them over and over may be refused (the name is taken),
// but must never see each other's fields.  Thousands of rounds each: an
// extractor that overwrote an existing sidecar fails this every time.
TEST(SidecarSafety, TwoProcessesWithOneSidecarNameNeverSwapFields) {
  hostile::ScratchDir dir;
  hostile::write_file("photos/a.2000.jpg", jpeg_with_caption("from 2000"));
  hostile::write_file("photos/a.2001.jpg", jpeg_with_caption("from 2001"));
  ASSERT_EQ(picmeta::TPicMeta::SidecarName("photos/a.2000.jpg"),
            picmeta::TPicMeta::SidecarName("photos/a.2001.jpg"));

  // Each goes on until it has read its own fields often enough: a refused
  // read is quick, so a fixed count could end while the other holds the name.
  constexpr int wanted = 3000, at_most = 100000;
  const auto reader = [](std::string name, std::string own) {
    return [name, own] {
      int mine = 0, refused = 0, empty = 0, foreign = 0;
      for (int i = 0; i < at_most && mine < wanted; ++i) {
        try {
          const std::string caption = caption_after_read(name);
          (caption == own ? mine : caption.empty() ? empty : foreign)++;
        } catch (const picmeta::IOError &) {
          ++refused;
        }
      }
      return std::to_string(mine) + " " + std::to_string(refused) + " " + std::to_string(empty) +
             " " + std::to_string(foreign);
    };
  };
  // Both children run at once; each reports its counts.
  const hostile::Child a = hostile::start_child(reader("photos/a.2000.jpg", "from 2000"), 60);
  const hostile::Child b = hostile::start_child(reader("photos/a.2001.jpg", "from 2001"), 60);
  const hostile::ChildResult result_a = hostile::finish_child(a);
  const hostile::ChildResult result_b = hostile::finish_child(b);
  const std::string &out_a = result_a.output, &out_b = result_b.output;
  ASSERT_TRUE(result_a.finished && result_b.finished);
  EXPECT_FALSE(hostile::fs::exists("photos.tag")) << "a sidecar stayed behind";
  for (const std::string &out : {out_a, out_b}) {
    int mine = 0, refused = 0, empty = 0, foreign = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %d %d", &mine, &refused, &empty, &foreign), 4) << out;
    EXPECT_EQ(foreign, 0) << "own, refused, empty, foreign: " << out;
    EXPECT_EQ(mine, wanted) << out_a << " / " << out_b;
  }
}

// The JPEG is opened for reading only (inotify sees a close without write
// and nothing else) and its bytes and times stay as they were.
TEST(SidecarSafety, InputJpegIsOnlyEverReadFrom) {
  struct EntryPoint {
    const char *name;
    void (*read)(const std::string &);
  };
  const EntryPoint entry_points[] = {
      {"extractmarks",
       [](const std::string &n) {
         EXPECT_EQ(extract(n), PIXMARK_OK);
         ::unlink("a.tag");
       }},
      {"pixmark_extract_file",
       [](const std::string &n) {
         unsigned char out[1024];
         std::size_t length = 0;
         EXPECT_EQ(pixmark_extract_file(n.c_str(), out, sizeof out, &length, nullptr), PIXMARK_OK);
       }},
      {"ReadIPTC", [](const std::string &n) { EXPECT_NE(caption_after_read(n), ""); }},
  };

  std::vector<std::pair<std::string, Bytes>> inputs = {{"generated", jpeg_with_caption("c")}};
  const path sample = path(PICMETA_SAMPLES_DIR) / "exiftool" / "IPTC.jpg";
  if (hostile::fs::exists(sample))
    inputs.emplace_back("sample", hostile::read_file(sample));
  else
    std::printf("sample folder absent: checking the generated file only\n");

  for (const auto &[kind, content] : inputs) {
    for (const EntryPoint &entry : entry_points) {
      SCOPED_TRACE(kind + " through " + entry.name);
      hostile::ScratchDir dir;
      hostile::write_file("a.jpg", content);
      const std::uint64_t hash = hostile::content_hash("a.jpg");
      const FileState before = state_of("a.jpg");

      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, "a.jpg", IN_ALL_EVENTS), 0);
      entry.read("a.jpg");
      alignas(inotify_event) char events[4096];
      std::uint32_t seen = 0;
      for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (char *p = events; p < events + n;) {
          const auto *e = reinterpret_cast<inotify_event *>(p);
          seen |= e->mask;
          p += sizeof(inotify_event) + e->len;
        }
      ::close(watch);

      EXPECT_TRUE(seen & IN_CLOSE_NOWRITE) << "the JPEG was opened and closed for reading";
      EXPECT_FALSE(seen & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF))
          << "inotify mask " << std::hex << seen;
      EXPECT_EQ(hostile::content_hash("a.jpg"), hash);
      expect_unchanged(before, "a.jpg");
    }
  }
}

}  // namespace
