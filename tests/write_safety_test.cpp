// What a write leaves whatever happens around it: a kill at every system
// call that changes a file (the usual write and --in-place), a full file
// system, another program exchanging names meanwhile, another user's file;
// and what it writes: XMP attributes that hold escaped characters, captions
// with a lone carriage return over IIM, refusals that name the property.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jpeg_builder.hpp"
#include "oracles.hpp"
#include "picmeta/picmeta.hpp"
#include "picmeta/sidecars.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using oracles::which;
using picmeta::Edit;
using picmeta::Field;
using picmeta::MetadataReader;
using picmeta::MetadataWriter;
using picmeta::WriteOptions;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

const fs::path sample = test_support::samples_dir() / "exiftool" / "IPTC.jpg";
const fs::path other_sample = test_support::samples_dir() / "exiftool" / "XMP.jpg";

#define NEED_SAMPLE()                                                    \
  do {                                                                   \
    if (!fs::exists(sample) || !fs::exists(other_sample)) {              \
      if (test_support::samples_required()) FAIL() << "samples missing"; \
      GTEST_SKIP() << "samples missing";                                 \
    }                                                                    \
  } while (0)

std::vector<std::string> entries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

void empty_folder(const fs::path &dir) {
  for (const auto &e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// Runs the tool, after `before` (a tracer such as strace) when given.
// LeakSanitizer cannot work under ptrace: a traced run leaves leak checks to
// the untraced runs of the other tests.
testing_process::Finished cli(std::vector<std::string> args, std::vector<std::string> before = {}) {
  if (!before.empty()) {
    const char *options = std::getenv("ASAN_OPTIONS");
    before.insert(before.begin(),
                  {"/usr/bin/env", std::string("ASAN_OPTIONS=") + (options ? options : "") +
                                       (options && *options ? ":" : "") + "detect_leaks=0"});
  }
  before.push_back(PICMETA_CLI);
  before.insert(before.end(), args.begin(), args.end());
  return testing_process::run({before, {}, {}, {}, {}});
}

Edit caption_edit(const std::string &caption = "changed") {
  Edit e;
  e.set_text(Field::Caption, caption);
  return e;
}

// --- A kill at every system call that changes a file --------------------------

// The system calls by which a write changes files, after it has opened
// them (a kill before a call is a kill after the one before it).
constexpr const char *changing =
    "write,pwrite64,copy_file_range,fsync,fdatasync,ftruncate,fallocate,rename,renameat,"
    "renameat2,unlink,unlinkat,fchown,fchmod,fsetxattr,utimensat";

// How often a run of the tool calls each system call of `set`.
std::map<std::string, int> calls(const std::vector<std::string> &args, const std::string &set,
                                 const fs::path &log) {
  std::vector<std::string> strace{which("strace"), "-f", "-qq",         "-o",
                                  log.string(),    "-e", "trace=" + set};
  const auto done = cli(args, strace);
  EXPECT_EQ(done.status, 0) << done.err;
  std::map<std::string, int> counts;
  const std::string text = read_file(log);
  for (std::size_t from = 0; from < text.size();) {
    std::size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    std::string line = text.substr(from, to - from);
    from = to + 1;
    const std::size_t start = line.find_first_not_of("0123456789 ");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line.starts_with("<") || line.starts_with("+++") ||
        line.starts_with("---"))
      continue;
    ++counts[line.substr(0, paren)];
  }
  return counts;
}

// Kills the tool at the Nth call of each system call of the write, for
// every N, and checks that the file holds its old or its new bytes, or that
// the next run (the same edit again) makes it whole and says so.
void kill_at_every_call(bool in_place) {
  if (which("strace").empty()) GTEST_SKIP() << "strace is not installed";
  TempDir dir, work;
  const std::string path = dir / "photo.jpg";
  std::vector<std::string> args{"--set", "Caption=written while killed", "--set", "Keywords=k1",
                                path};
  if (in_place) args.insert(args.begin(), "--in-place");
  const std::string old_bytes = read_file(sample);
  fs::copy_file(sample, path);
  // Every kind of call, with PICMETA_KILL_EVERY_CALL set (slow); else those
  // that change files.
  const bool every = std::getenv("PICMETA_KILL_EVERY_CALL") != nullptr;
  const auto counts = calls(args, every ? "all" : changing, work / "trace");
  const std::string new_bytes = read_file(path);
  ASSERT_TRUE(new_bytes != old_bytes);
  int torn = 0, runs = 0;
  for (const auto &[call, count] : counts) {
    for (int n = 1; n <= count; ++n) {
      empty_folder(dir.path());
      fs::copy_file(sample, path);
      const std::string inject = "inject=" + call + ":signal=KILL:when=" + std::to_string(n);
      cli(args, {which("strace"), "-f", "-qq", "-o", "/dev/null", "-e", inject});
      ++runs;
      const std::string after = read_file(path);
      SCOPED_TRACE(call + " #" + std::to_string(n));
      const auto again = cli(args);
      EXPECT_EQ(again.status, 0) << again.err;
      if (after != old_bytes && after != new_bytes) {
        ++torn;
        // Only a write in place can tear the file, and the next run
        // finishes it from the copy it kept.
        EXPECT_TRUE(in_place);
        EXPECT_NE(again.out.find("interrupted write in place was finished"), std::string::npos)
            << again.out;
      }
      EXPECT_TRUE(read_file(path) == new_bytes);
      // Left: at most a temporary file, which holds no only copy of
      // anything (the file is whole) and which a later run removes.
      for (const std::string &e : entries(dir.path()))
        EXPECT_TRUE(e == "photo.jpg" || e == ".photo.jpg.picmeta-tmp") << e;
    }
  }
  std::printf("%d kills, %d left the file torn (finished by the next run)\n", runs, torn);
  EXPECT_GT(runs, 6);
}

TEST(KillAtEveryCall, DefaultWrite) {
  NEED_SAMPLE();
  kill_at_every_call(false);
}

TEST(KillAtEveryCall, InPlace) {
  NEED_SAMPLE();
  kill_at_every_call(true);
}

// A journal left by a write in place is finished only while the file is the
// one it was written for; an incomplete one (its writer died before it was
// flushed) never touches the file.
TEST(InPlaceJournal, TornFileIsFinishedAndAnotherFileNeverOverwritten) {
  NEED_SAMPLE();
  if (which("strace").empty()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  fs::copy_file(sample, path);
  // Killed at its first write into the file itself: the journal is whole.
  const auto counts = calls({"--in-place", "--set", "Caption=x", path}, "copy_file_range",
                            dir.path() / "../trace-k");
  fs::remove(dir.path() / "../trace-k");
  empty_folder(dir.path());
  fs::copy_file(sample, path);
  ASSERT_GT(counts.count("copy_file_range"), 0u);
  cli({"--in-place", "--set", "Caption=x", path},
      {which("strace"), "-f", "-qq", "-o", "/dev/null", "-e",
       "inject=copy_file_range:signal=KILL:when=2"});
  ASSERT_EQ(entries(dir.path()), (std::vector<std::string>{".photo.jpg.picmeta-tmp", "photo.jpg"}));
  // Torn as a crash in the middle of the copy leaves it: the next run says
  // so and finishes it.
  const std::string journal = read_file(dir.path() / ".photo.jpg.picmeta-tmp");
  fs::resize_file(path, 3000);
  const auto mend = cli({"--set", "Caption=x", path});
  EXPECT_EQ(mend.status, 0) << mend.err;
  EXPECT_NE(mend.out.find("interrupted write in place was finished"), std::string::npos)
      << mend.out;
  EXPECT_NE(mend.out.find("photo.jpg: unchanged"), std::string::npos) << mend.out;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"photo.jpg"});
  const std::string mended = read_file(path);
  EXPECT_TRUE(journal.starts_with(mended));
  // Again the journal, kept from a run killed in the same place.
  empty_folder(dir.path());
  fs::copy_file(sample, path);
  cli({"--in-place", "--set", "Caption=x", path},
      {which("strace"), "-f", "-qq", "-o", "/dev/null", "-e",
       "inject=copy_file_range:signal=KILL:when=2"});
  ASSERT_TRUE(fs::exists(dir.path() / ".photo.jpg.picmeta-tmp"));
  // The file replaced by another program meanwhile (a new file, though it
  // may get the same inode number): never overwritten, the copy kept and
  // the reason given.
  const std::string other = read_file(other_sample);
  fs::remove(path);
  write_file(path, other);
  const auto run = cli({"--set", "City=Bern", path});
  EXPECT_NE(run.out.find("no longer the one"), std::string::npos) << run.out;
  // The write waits until the user has dealt with the copy.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("kept in .photo.jpg.picmeta-tmp"), std::string::npos) << run.err;
  EXPECT_TRUE(read_file(path) == other);
  EXPECT_TRUE(fs::exists(dir.path() / ".photo.jpg.picmeta-tmp"));
  fs::remove(dir.path() / ".photo.jpg.picmeta-tmp");
  EXPECT_EQ(cli({"--set", "City=Bern", path}).status, 0);
  MetadataReader r;
  ASSERT_FALSE(r.read_file(path.c_str()));
  EXPECT_EQ(r.fields().City(), "Bern");
}

// --- A full file system ----------------------------------------------------------

TEST(FullDisk, EveryAmountOfRoomLeavesTheFileOldOrNew) {
  NEED_SAMPLE();
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir mnt;
  if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt.path().string()};
  const std::string path = mnt / "photo.jpg", filler = mnt / "filler";
  const std::string old_bytes = read_file(sample);
  std::string new_bytes;
  {
    fs::copy_file(sample, path);
    MetadataWriter w;
    ASSERT_FALSE(w.write(path, caption_edit()));
    new_bytes = read_file(path);
    fs::remove(path);
  }
  const long pages = static_cast<long>((new_bytes.size() + 4095) / 4096);
  int refused = 0;
  for (const bool in_place : {false, true}) {
    for (long room = 0; room <= 2 * pages + 1; ++room) {
      SCOPED_TRACE((in_place ? "in place, " : "") + std::to_string(room) + " pages free");
      empty_folder(mnt.path());
      fs::copy_file(sample, path);
      struct statvfs fs_info {};
      ASSERT_EQ(::statvfs(mnt.path().c_str(), &fs_info), 0);
      const long fill = static_cast<long>(fs_info.f_bavail) - room;
      if (fill > 0) {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::posix_fallocate(fd, 0, fill * 4096), 0);
        ::close(fd);
      }
      MetadataWriter w;
      WriteOptions options;
      options.in_place = in_place;
      const picmeta::WriteError e = w.write(path, caption_edit(), options);
      const std::string after = read_file(path);
      if (e) {
        ++refused;
        EXPECT_TRUE(after == old_bytes) << e.message;
        EXPECT_EQ(e.os_error, ENOSPC) << e.message;
      } else {
        EXPECT_TRUE(after == new_bytes);
      }
      std::vector<std::string> expected{"filler", "photo.jpg"};
      if (fill <= 0) expected = {"photo.jpg"};
      EXPECT_EQ(entries(mnt.path()), expected);
    }
  }
  EXPECT_GT(refused, 2);
}

// --- Another program exchanging names meanwhile ---------------------------------

TEST(Exchange, AnotherProgramSwappingNamesLosesNothing) {
  NEED_SAMPLE();
  TempDir dir;
  const std::string a = dir / "photo.jpg", b = dir / "other.jpg";
  fs::copy_file(sample, a);
  fs::copy_file(other_sample, b);
  // Each file is known by its image data, which a write keeps.
  const std::string a_end = read_file(a).substr(read_file(a).size() - 512);
  const std::string b_end = read_file(b).substr(read_file(b).size() - 512);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int n = 0; !stop; ++n) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      // Bursts and pauses, so that some writes fall between swaps.
      if (n % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(n % 3000));
    }
  });
  int written = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    MetadataWriter w;
    const picmeta::WriteError e = w.write(a, caption_edit("edit " + std::to_string(i)));
    if (e) {
      ++refused;
      EXPECT_NE(e.message.find("changed by another program"), std::string::npos) << e.message;
    } else {
      ++written;
    }
  }
  stop = true;
  swapper.join();
  const std::string x = read_file(a), y = read_file(b);
  EXPECT_TRUE((x.ends_with(a_end) && y.ends_with(b_end)) ||
              (x.ends_with(b_end) && y.ends_with(a_end)));
  for (const std::string &e : entries(dir.path()))
    EXPECT_TRUE(e == "photo.jpg" || e == "other.jpg" || e == ".photo.jpg.picmeta-tmp") << e;
  std::printf("%d written, %d refused\n", written, refused);
}

// Another file put at the name between the last check and the exchange
// (picmeta held there by a delay injected into the exchange): what the
// exchange displaced is not the original, so the names are exchanged back
// and the write refused; both files stay, each at the name it was put at.
TEST(Exchange, AFileSwappedInJustBeforeTheExchangeIsPutBack) {
  NEED_SAMPLE();
  if (which("strace").empty()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string a = dir / "photo.jpg", b = dir / "other.jpg";
  fs::copy_file(sample, a);
  fs::copy_file(other_sample, b);
  const std::string a_bytes = read_file(a), b_bytes = read_file(b);
  TempDir logs;
  const std::string log = logs / "renames";
  testing_process::Finished done;
  std::thread writer([&] {
    done = cli({"--set", "Caption=swapped", a},
               {which("strace"), "-f", "-qq", "-o", log, "-e", "trace=renameat2", "-e",
                "inject=renameat2:delay_enter=600000:when=1"});
  });
  // The temporary file appears, is written and flushed, and then the
  // exchange waits (600 ms).
  const fs::path temp = dir.path() / ".photo.jpg.picmeta-tmp";
  for (int i = 0; i < 2000 && !fs::exists(temp); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // (Its flush may take a while on a busy disk.)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
  writer.join();
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("changed by another program"), std::string::npos) << done.err;
  EXPECT_TRUE(read_file(a) == b_bytes);
  EXPECT_TRUE(read_file(b) == a_bytes);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"other.jpg", "photo.jpg"}));
  // Refused after the exchange (not by the check before it): exchanged,
  // then exchanged back.
  const std::string renames = read_file(log);
  std::size_t exchanges = 0;
  for (std::size_t at = 0; (at = renames.find("RENAME_EXCHANGE", at)) != std::string::npos; ++at)
    ++exchanges;
  EXPECT_EQ(exchanges, 2u) << renames;
}

// ExifTool writing the same file meanwhile (it replaces the file by a new
// one, without a lock): whenever it says it wrote, its edit is in the file.
TEST(Exchange, ExifToolWritingMeanwhileKeepsItsEdit) {
  NEED_SAMPLE();
  if (which("exiftool").empty()) GTEST_SKIP() << "ExifTool is not installed";
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    empty_folder(dir.path());
    fs::copy_file(sample, path);
    const std::string city = "Exif city " + std::to_string(run);
    testing_process::Finished exif;
    std::thread other([&] {
      exif = testing_process::run(
          {{which("exiftool"), "-q", "-overwrite_original", "-XMP-photoshop:City=" + city, path},
           {},
           {},
           {},
           {}});
    });
    // ExifTool takes a moment to start: the write falls before, within or
    // after its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(80 * run));
    MetadataWriter w;
    const picmeta::WriteError e = w.write(path, caption_edit("picmeta " + std::to_string(run)));
    other.join();
    if (e) {
      EXPECT_NE(e.message.find("another program"), std::string::npos) << e.message;
    }
    if (exif.status == 0) {
      MetadataReader r(picmeta::ReadMode::xmp);
      ASSERT_FALSE(r.read_file(path.c_str()));
      EXPECT_EQ(r.fields().City(), city);
    }
    for (const std::string &e2 : entries(dir.path()))
      EXPECT_TRUE(e2 == "photo.jpg" || e2 == ".photo.jpg.picmeta-tmp") << e2;
  }
}

// --- Another user's file ---------------------------------------------------------

TEST(Owner, KeptOrTheWriteRefused) {
  NEED_SAMPLE();
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  if (which("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
  const std::vector<std::string> as_nobody{which("setpriv"), "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  TempDir top;
  fs::permissions(top.path(), fs::perms(0755));
  const fs::path open = top.path() / "open", closed = top.path() / "closed";
  fs::create_directory(open);
  fs::create_directory(closed);
  fs::permissions(open, fs::perms(0777));
  fs::permissions(closed, fs::perms(0755));
  const std::string before = read_file(sample);
  struct Case {
    fs::path folder;
    bool in_place;
    const char *refusal;  // empty: written
  };
  const Case cases[] = {
      {open, false, "belongs to user root and group root"},
      {open, true, ""},
      {closed, false, "cannot create a new file beside it"},
      {closed, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder.filename().string() + (c.in_place ? ", in place" : ""));
    empty_folder(c.folder);
    const std::string path = (c.folder / "photo.jpg").string();
    fs::copy_file(sample, path);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    fs::permissions(path, fs::perms(0666));
    std::vector<std::string> args{"--set", "Caption=by nobody", path};
    if (c.in_place) args.insert(args.begin(), "--in-place");
    std::vector<std::string> env = as_nobody;
    // A home of its own, where a write in place in a folder it may not
    // write keeps its copy.
    const fs::path home = top.path() / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    env.insert(env.begin(), {"/usr/bin/env", "HOME=" + home.string()});
    const auto done = cli(args, env);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    if (*c.refusal) {
      EXPECT_EQ(done.status, 1);
      EXPECT_NE(done.err.find(c.refusal), std::string::npos) << done.err;
      EXPECT_TRUE(read_file(path) == before);
    } else {
      EXPECT_EQ(done.status, 0) << done.err;
      MetadataReader r;
      ASSERT_FALSE(r.read_file(path.c_str()));
      EXPECT_EQ(r.fields().Caption(), "by nobody");
    }
    EXPECT_EQ(entries(c.folder), std::vector<std::string>{"photo.jpg"});
  }
}

// --- What is written -------------------------------------------------------------

// Attributes holding escaped characters are written back escaped: ExifTool
// reads every attribute of the element, before and after the edit.
TEST(XmpEscapes, AttributesKeepTheirEscapes) {
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  const std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "rdf:about=\"\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
      "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" photoshop:Instructions=\"a &gt; b &lt; c "
      "&amp; &quot;d&quot; 'e'\" photoshop:City=\"Bern\" xmp:Label=\"x&gt;y\" "
      "xmp:Rating=\"3\"><photoshop:Headline>h &gt; i</photoshop:Headline>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  using namespace testing_jpeg;
  Bytes xmp = bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
  xmp.insert(xmp.end(), packet.begin(), packet.end());
  const Bytes file = jpeg({segment(0xE1, xmp)});
  test_support::write_file(path, file);
  MetadataWriter w;
  ASSERT_FALSE(w.write(path, caption_edit("new & <caption>")));
  const std::string written = read_file(path);
  EXPECT_NE(written.find("photoshop:Instructions=\"a &gt; b &lt; c &amp; &quot;d&quot; 'e'\""),
            std::string::npos);
  EXPECT_NE(written.find("<photoshop:Headline>h &gt; i</photoshop:Headline>"), std::string::npos);
  if (which("exiftool").empty()) return;
  const nlohmann::json tags = oracles::exiftool_json({"-XMP:all"}, path);
  EXPECT_EQ(tags.value("XMP-photoshop:Instructions", ""), "a > b < c & \"d\" 'e'");
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "Bern");
  EXPECT_EQ(tags.value("XMP-xmp:Label", ""), "x>y");
  EXPECT_EQ(tags.value("XMP-xmp:Rating", 0), 3);
  EXPECT_EQ(tags.value("XMP-dc:Description", ""), "new & <caption>");
}

// Every property that ExifTool and Exiv2 read in a sample file's XMP (as one
// map per file: "exiftool GROUP:TAG" or "exiv2 KEY" to the value).
std::map<std::string, std::map<std::string, std::string>> xmp_properties(
    const std::vector<std::string> &files) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::vector<std::string> exiftool{which("exiftool"), "-j", "-a", "-G1", "-XMP:all"};
  exiftool.insert(exiftool.end(), files.begin(), files.end());
  const auto json =
      nlohmann::json::parse(testing_process::run({exiftool, {}, {}, {}, {}}).out, nullptr, false);
  if (json.is_array())
    for (const auto &file : json)
      for (const auto &[key, value] : file.items())
        if (key != "SourceFile")
          out[file.value("SourceFile", "")]["exiftool " + key] = value.dump();
  std::vector<std::string> exiv2{which("exiv2"), "-q", "-PXkv"};
  exiv2.insert(exiv2.end(), files.begin(), files.end());
  const std::string text = testing_process::run({exiv2, {}, {}, {}, {}}).out;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    const std::string line = text.substr(from, to - from);
    from = to + 1;
    // "FILE  KEY  VALUE", the columns padded with spaces.
    for (const std::string &f : files) {
      if (!line.starts_with(f + " ")) continue;
      const std::size_t key = line.find_first_not_of(' ', f.size());
      const std::size_t key_end = line.find(' ', key);
      const std::size_t value = line.find_first_not_of(' ', key_end);
      out[f]["exiv2 " + line.substr(key, key_end - key)] =
          value == std::string::npos ? "" : line.substr(value);
      break;
    }
  }
  return out;
}

// Every sample file with an XMP packet, written with a keyword added: ExifTool
// and Exiv2 read every XMP property as before but the keywords.  A part of
// the samples by default; all of them with PICMETA_EVERY_SAMPLE_PACKET set.
TEST(XmpEscapes, EverySamplePacketReadsTheSameAfterAWrite) {
  NEED_SAMPLE();
  if (which("exiftool").empty() || which("exiv2").empty())
    GTEST_SKIP() << "ExifTool or Exiv2 is not installed";
  const bool every = std::getenv("PICMETA_EVERY_SAMPLE_PACKET") != nullptr;
  std::vector<fs::path> samples;
  for (const auto &e : fs::recursive_directory_iterator(test_support::samples_dir()))
    if (e.is_regular_file() && !picmeta::is_raw_name(e.path().filename().string()))
      samples.push_back(e.path());
  std::ranges::sort(samples);
  TempDir dir;
  std::vector<std::string> files;
  int with_xmp = 0;
  for (const fs::path &p : samples) {
    MetadataReader r;
    if (r.read_file(p.c_str()) || !r.sources().xmp) continue;
    if (!every && with_xmp++ % 16 != 0) continue;
    const std::string copy = dir / (std::to_string(files.size()) + "-" + p.filename().string());
    fs::copy_file(p, copy);
    files.push_back(copy);
  }
  ASSERT_FALSE(files.empty());
  const auto before = xmp_properties(files);
  Edit edit;
  edit.add(Field::Keywords, "picmeta-sweep");
  std::vector<std::string> written;
  for (const std::string &f : files) {
    MetadataWriter w;
    if (!w.write(f, edit) && w.changed()) written.push_back(f);
  }
  const auto after = xmp_properties(written);
  for (const std::string &f : written) {
    SCOPED_TRACE(f);
    const auto get = [&](const auto &all) {
      const auto it = all.find(f);
      return it == all.end() ? std::map<std::string, std::string>() : it->second;
    };
    auto was = get(before), now = get(after);
    // The properties of the nineteen fields read as the file's reading
    // with the edit (IIM and XMP reconciled: checked by the writer's own
    // tests); the extended packet's GUID changes with it.
    const auto field_property = [](const std::string &key) {
      if (key.ends_with("HasExtendedXMP")) return true;
      for (const picmeta::FieldInfo &info : picmeta::field_table) {
        const std::string ns = info.xmp_namespace == picmeta::xmp_dc ? "dc" : "photoshop";
        std::string local(info.xmp_name);
        if (key == "exiv2 Xmp." + ns + "." + local) return true;
        local[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(local[0])));
        if (key == "exiftool XMP-" + ns + ":" + local) return true;
      }
      return false;
    };
    for (auto *m : {&was, &now})
      std::erase_if(*m, [&](const auto &kv) { return field_property(kv.first); });
    for (const auto &[key, value] : was) {
      const auto it = now.find(key);
      EXPECT_TRUE(it != now.end() && it->second == value)
          << key << ": " << value << " -> " << (it == now.end() ? "(gone)" : it->second);
    }
    // New ones are the fields that only IIM held before (now in the XMP as
    // well), or a packet that a reader could not take before (a compressed
    // one, written plain now).
  }
  std::printf("%zu files written of %zu\n", written.size(), files.size());
}

// A caption with a lone carriage return goes into IIM and XMP as given and
// reads back so (IIM's reading gives a lone CR its LF, as for every file);
// ExifTool reads both as given.
TEST(LoneCr, CaptionOverIimReadsBackAsGiven) {
  NEED_SAMPLE();
  const std::vector<std::string> captions{"line1\rline2", "line1\r\nline2\rline3", "end\r"};
  TempDir dir;
  std::vector<std::string> paths;
  for (const std::string &caption : captions) {
    SCOPED_TRACE(caption);
    const std::string path = dir / ("photo" + std::to_string(paths.size()) + ".jpg");
    paths.push_back(path);
    fs::copy_file(sample, path);
    MetadataWriter w;
    const picmeta::WriteError e = w.write(path, caption_edit(caption));
    ASSERT_FALSE(e) << e.message;
    MetadataReader r;
    ASSERT_FALSE(r.read_file(path.c_str()));
    EXPECT_EQ(r.fields().Caption(), caption);
    EXPECT_TRUE(r.sources().iim);
    // Written again with the same caption: nothing to change.
    MetadataWriter again;
    ASSERT_FALSE(again.write(path, caption_edit(caption)));
    EXPECT_FALSE(again.changed());
  }
  if (which("exiftool").empty()) return;
  std::vector<std::string> argv{which("exiftool"), "-j", "-G1", "-IPTC:Caption-Abstract",
                                "-XMP:Description"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  const auto tags =
      nlohmann::json::parse(testing_process::run({argv, {}, {}, {}, {}}).out, nullptr, false);
  ASSERT_TRUE(tags.is_array() && tags.size() == captions.size());
  for (std::size_t i = 0; i < captions.size(); ++i) {
    EXPECT_EQ(tags[i].value("IPTC:Caption-Abstract", ""), captions[i]);
    EXPECT_EQ(tags[i].value("XMP-dc:Description", ""), captions[i]);
  }
}

// Refusals name the property and the limit it passed, before anything is
// written.
TEST(Refusals, NameThePropertyAndTheLimit) {
  NEED_SAMPLE();
  Edit caption = caption_edit(std::string(1 << 20, 'x'));
  Edit keywords;
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i)
    many.push_back("keyword " + std::to_string(i) + std::string(50, 'k'));
  keywords.set_list(Field::Keywords, many);
  const struct {
    const Edit &edit;
    const char *says;
  } cases[] = {
      {caption, "Caption is too long: the texts and list entries of the fields would pass 1 MiB"},
      {keywords, "the new IIM would exceed 64 KiB (Keywords: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says);
    TempDir dir;
    const std::string path = dir / "photo.jpg";
    fs::copy_file(sample, path);
    const std::string before = read_file(path);
    MetadataWriter w;
    const picmeta::WriteError e = w.write(path, c.edit);
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
    EXPECT_TRUE(read_file(path) == before);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"photo.jpg"});
  }
}

}  // namespace
