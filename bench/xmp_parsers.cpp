// The XML parsers that could read XMP packets, on the packets of the sample
// files: expat (streaming, with namespaces), libxml2's SAX2 parser and
// pugixml (a tree in the packet's bytes), each only parsing, and the
// component's XmpReader (packet text, parse, checks, fields).
//
// Run under callgrind by bench/xmp_parsers.py, which gives instructions per
// KB of packet: each parse is measured alone and its counts dumped under
// the name "parser packet bytes".  Run alone it only checks that every
// parser reads the packets.
//
//   picmeta-xmp-parsers SAMPLES_DIR
#include <expat.h>
#include <libxml/parser.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "picmeta/TPicMetaData.hpp"
#include "pixmark/pixmark.hpp"
#include "xmp.hpp"

namespace {

namespace fs = std::filesystem;

struct Packet {
  std::string name;
  std::string bytes;
};

// The main packet of every file of the folder that has one.
std::vector<Packet> sample_packets(const fs::path &folder) {
  std::vector<fs::path> files;
  for (const auto &e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Packet> packets;
  pixmark::Finder finder(PIXMARK_WANT_XMP);
  for (const fs::path &f : files) {
    if (finder.file(f.c_str()) != PIXMARK_OK || !finder.has_xmp()) continue;
    const auto x = finder.xmp();
    packets.push_back({fs::relative(f, folder).string(),
                       std::string(reinterpret_cast<const char *>(x.data()), x.size())});
  }
  return packets;
}

// What a parser is made to do with the events: as little as counting them.
struct Counts {
  std::size_t elements = 0;
  std::size_t text = 0;
};

bool parse_expat(std::string_view p, Counts &c) {
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
  XML_SetUserData(parser, &c);
  XML_SetElementHandler(
      parser,
      [](void *u, const XML_Char *, const XML_Char **) { ++static_cast<Counts *>(u)->elements; },
      [](void *, const XML_Char *) {});
  XML_SetCharacterDataHandler(parser, [](void *u, const XML_Char *, int len) {
    static_cast<Counts *>(u)->text += static_cast<std::size_t>(len);
  });
  const bool ok = XML_Parse(parser, p.data(), static_cast<int>(p.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

bool parse_libxml2(std::string_view p, Counts &c) {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = [](void *u, const xmlChar *, const xmlChar *, const xmlChar *, int,
                          const xmlChar **, int, int,
                          const xmlChar **) { ++static_cast<Counts *>(u)->elements; };
  sax.characters = [](void *u, const xmlChar *, int len) {
    static_cast<Counts *>(u)->text += static_cast<std::size_t>(len);
  };
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, &c, nullptr, 0, nullptr);
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  const bool ok =
      xmlParseChunk(ctxt, p.data(), static_cast<int>(p.size()), 1) == 0 && ctxt->wellFormed;
  xmlFreeParserCtxt(ctxt);
  return ok;
}

bool parse_pugixml(std::string_view p, std::string &copy, pugi::xml_document &doc, Counts &c) {
  copy.assign(p);
  const unsigned options = pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol |
                           pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                           pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment;
  const bool ok =
      doc.load_buffer_inplace(copy.data(), copy.size(), options, pugi::encoding_utf8).status ==
      pugi::status_ok;
  c.elements += doc.first_child() ? 1 : 0;
  return ok;
}

std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SAMPLES_DIR\n", argv[0]);
    return 2;
  }
  xmlInitParser();
  const std::vector<Packet> packets = sample_packets(argv[1]);
  std::string copy;
  pugi::xml_document doc;
  picmeta::XmpReader reader;
  picmeta::TPicMetaData record;
  int failures = 0;
  for (const Packet &packet : packets) {
    // The packet text as the reader parses it (a UTF-8 packet cut after
    // its trailer); UTF-16 and UTF-32 packets are left to the reader.
    std::string decoded;
    std::string_view text;
    if (!picmeta::detail::packet_text(bytes(packet.bytes), decoded, text)) continue;
    const bool utf8 = picmeta::detail::packet_encoding(bytes(packet.bytes)) ==
                      picmeta::detail::PacketEncoding::utf8;
    auto measure = [&](const char *parser, auto &&parse) {
      // Once before, so that what is measured is a parser kept warm.
      Counts c;
      const bool ok = parse(c);
      CALLGRIND_ZERO_STATS;
      CALLGRIND_START_INSTRUMENTATION;
      parse(c);
      CALLGRIND_STOP_INSTRUMENTATION;
      const std::string label =
          std::string(parser) + " " + packet.name + " " + std::to_string(text.size());
      CALLGRIND_DUMP_STATS_AT(label.c_str());
      return ok;
    };
    const bool expat = !utf8 || measure("expat", [&](Counts &c) { return parse_expat(text, c); });
    const bool libxml2 =
        !utf8 || measure("libxml2", [&](Counts &c) { return parse_libxml2(text, c); });
    const bool pugixml =
        !utf8 || measure("pugixml", [&](Counts &c) { return parse_pugixml(text, copy, doc, c); });
    const bool read = measure("XmpReader", [&](Counts &) {
      const bool ok = reader.read_main(bytes(packet.bytes));
      reader.fields(record);
      return ok;
    });
    if (expat != pugixml || expat != libxml2 || expat != read) {
      std::printf("parsers disagree on %s: expat %d, libxml2 %d, pugixml %d, XmpReader %d\n",
                  packet.name.c_str(), expat, libxml2, pugixml, read);
      ++failures;
    }
  }
  std::printf("%zu packets\n", packets.size());
  xmlCleanupParser();
  std::printf("%d packets read differently (XmpReader also refuses a DOCTYPE, depth past 100)\n",
              failures);
  return 0;
}
