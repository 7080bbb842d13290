// The XMP reader on packets as Lightroom writes them (one description with
// many attributes, arrays, a history of structures, 2 KB of padding), of
// 4 KB and 60 KB, and the reconciliation with IIM fields.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <string>

#include "bench_data.hpp"
#include "fields/reconcile.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "xmp.hpp"

namespace {

// A packet of about `size` bytes: the head Lightroom writes, then develop
// settings and history entries until the size is reached, then padding.
std::string lightroom_packet(std::size_t size) {
  // Fixed head of the packet: namespaces, simple properties as attributes, then arrays as child
  // elements. It ends inside the open rdf:Seq of xmpMM:History, so whatever is appended next must
  // be rdf:li entries or the tail that closes it. The bytes EF BB BF in the begin attribute are
  // the UTF-8 byte order mark.
  std::string p =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 5.6-c140 79.160451, "
      "2017/05/06-01:08:21        \">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\"\n"
      "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
      "    xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
      "    xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      "    xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\"\n"
      "   xmp:CreatorTool=\"Adobe Photoshop Lightroom Classic 7.3 (Windows)\"\n"
      "   xmp:ModifyDate=\"2018-05-14T09:12:44+02:00\"\n"
      "   xmp:CreateDate=\"2018-05-12T14:03:22.41\"\n"
      "   xmp:MetadataDate=\"2018-05-14T09:12:44+02:00\"\n"
      "   aux:SerialNumber=\"012345678901\"\n"
      "   aux:LensInfo=\"240/10 1050/10 40/10 40/10\"\n"
      "   aux:Lens=\"EF24-105mm f/4L IS USM\"\n"
      "   photoshop:DateCreated=\"2018-05-12T14:03:22.41\"\n"
      "   photoshop:Headline=\"Fog over the harbour\"\n"
      "   photoshop:City=\"Hamburg\"\n"
      "   photoshop:State=\"Hamburg\"\n"
      "   photoshop:Country=\"Germany\"\n"
      "   photoshop:Credit=\"Agency\"\n"
      "   photoshop:Urgency=\"5\"\n"
      "   Iptc4xmpCore:Location=\"Landungsbruecken\"\n"
      "   xmpMM:DocumentID=\"xmp.did:6b1a5e63-6f8e-4b4e-9f11-3b6d2c1e7f55\"\n"
      "   xmpMM:InstanceID=\"xmp.iid:6b1a5e63-6f8e-4b4e-9f11-3b6d2c1e7f55\"\n"
      "   crs:Version=\"10.3\"\n"
      "   crs:ProcessVersion=\"10.0\"\n"
      "   crs:WhiteBalance=\"As Shot\"\n"
      "   crs:Exposure2012=\"+0.35\"\n"
      "   crs:Contrast2012=\"+12\"\n"
      "   crs:Highlights2012=\"-48\"\n"
      "   crs:Shadows2012=\"+31\"\n"
      "   crs:HasSettings=\"True\">\n"
      "   <dc:creator><rdf:Seq><rdf:li>Anna Muster</rdf:li></rdf:Seq></dc:creator>\n"
      "   <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">\xC2\xA9 2018 Anna Muster</rdf:li>"
      "</rdf:Alt></dc:rights>\n"
      "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Morning fog lifts over the "
      "harbour while the first ferries leave for the islands.</rdf:li></rdf:Alt>"
      "</dc:description>\n"
      "   <dc:subject><rdf:Bag><rdf:li>harbour</rdf:li><rdf:li>fog</rdf:li><rdf:li>ferry</rdf:li>"
      "<rdf:li>morning</rdf:li><rdf:li>Hamburg</rdf:li><rdf:li>Elbe</rdf:li></rdf:Bag>"
      "</dc:subject>\n"
      "   <crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>64, 60</rdf:li>"
      "<rdf:li>128, 131</rdf:li><rdf:li>192, 197</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq>"
      "</crs:ToneCurvePV2012>\n"
      "   <xmpMM:History><rdf:Seq>\n";
  // Closes, innermost first, the elements that the head left open. A new wrapper element in the
  // head needs its end tag here, or the packet is no longer well-formed.
  const std::string tail =
      "   </rdf:Seq></xmpMM:History>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n";
  const std::string trailer = "<?xpacket end=\"w\"?>";
  constexpr std::size_t padding = 2048;
  // Sums are compared rather than differences, so a size smaller than the fixed parts cannot wrap
  // around; it just adds no entries. The 4 KB packet gets none, since head, tail, padding and
  // margin already exceed 4096 bytes, and its history stays empty. The 60 KB packet is mostly
  // entries. Counting from 100000 keeps the ids six digits wide, so all entries have the same
  // length.
  for (int i = 0; p.size() + tail.size() + padding + trailer.size() + 300 < size; ++i)
    p += "    <rdf:li rdf:parseType=\"Resource\"><stEvt:action>saved</stEvt:action>"
         "<stEvt:instanceID>xmp.iid:" +
         std::to_string(100000 + i) +
         "-6f8e-4b4e-9f11-3b6d2c1e7f55</stEvt:instanceID><stEvt:when>2018-05-14T09:12:44+02:00"
         "</stEvt:when><stEvt:softwareAgent>Adobe Photoshop Lightroom Classic 7.3 (Windows)"
         "</stEvt:softwareAgent><stEvt:changed>/metadata</stEvt:changed></rdf:li>\n";
  p += tail;
  // Lines of spaces up to the trailer, as XMP writers leave room to edit.
  while (p.size() + trailer.size() < size) {
    // The loop condition guarantees at least one byte left, so the subtraction cannot wrap and
    // line - 1 is never negative. With 250 bytes to fill, the lines take 100, 100 and 50 bytes,
    // each counting its newline; a last line of one byte is a bare newline.
    const std::size_t line = std::min<std::size_t>(100, size - p.size() - trailer.size());
    p.append(line - 1, ' ').append("\n");
  }
  // The result is exactly `size` bytes long, unless head, tail and trailer alone are longer;
  // nothing is cut off to fit.
  return p + trailer;
}

// Both packets are built on the first call, whichever kind is asked for, and live until the
// program ends. The benchmarks call this before their loops, so building is not timed and the
// references stay valid.
const std::string &packet(int kind) {
  static const std::string small = lightroom_packet(4096);
  static const std::string large = lightroom_packet(60 * 1024);
  return kind == 0 ? small : large;
}

// A view without a copy: the string must outlive the span and stay unchanged meanwhile.
std::span<const unsigned char> bytes(const std::string &s) {
  return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

// One reader for all packets, as a thread of the tool keeps it.
void BM_Xmp(benchmark::State &state) {
  const std::string &p = packet(static_cast<int>(state.range(0)));
  picmeta::XmpReader reader;
  picmeta::TPicMetaData record;
  for (auto _ : state) {
    // Reading the packet and copying out the fields are both timed, into one record that is reused
    // for all passes.
    const bool ok = reader.read_main(bytes(p));
    reader.fields(record);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(record.Keywords()->Count());
  }
  // Checked after the loop, so that it costs no measured time. A packet that was refused early
  // would otherwise show up as a very fast result. Both packets carry a photoshop:Headline in
  // their common head, so an empty headline means that the fields did not arrive.
  if (!reader.read_main(bytes(p)) || record.Headline().empty())
    state.SkipWithError("the packet does not read");
  state.SetItemsProcessed(state.iterations());
  // The rate counts the whole packet, padding included.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
  state.SetLabel(std::to_string(p.size()) + " bytes");
}
// The argument is the kind given to packet(): 0 for 4096 bytes, 1 for 61440.
BENCHMARK(BM_Xmp)->Arg(0)->Arg(1);

// A new reader (and so a new parser's document) for every packet: what keeping
// one reader per thread saves.
void BM_XmpNewReader(benchmark::State &state) {
  const std::string &p = packet(static_cast<int>(state.range(0)));
  picmeta::TPicMetaData record;
  for (auto _ : state) {
    // Construction and destruction fall inside the timed loop. The record stays outside, as in
    // BM_Xmp, so that the two differ mainly in the reader's lifetime.
    picmeta::XmpReader reader;
    const bool ok = reader.read_main(bytes(p));
    reader.fields(record);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(p.size()) + " bytes");
}
BENCHMARK(BM_XmpNewReader)->Arg(0)->Arg(1);

// The digest of the sample's IIM block and the field-by-field merge.
void BM_Reconcile(benchmark::State &state) {
  pixmark::Extractor extractor;
  if (extractor.memory(bench::sample_jpeg()) != PIXMARK_OK) {
    state.SkipWithError("sample has no IPTC");
    return;
  }
  const auto iptc = extractor.iptc();
  // The two inputs are filled once before the loop, which then only reads them; `merged` is the
  // output and is reused by every pass.
  picmeta::TPicMetaData iim, xmp, merged;
  picmeta::Scan(iptc.data(), iptc.size(), iim);
  picmeta::XmpReader reader;
  // Only the small packet is used: the merge works on the extracted fields, so the packet's size
  // would not show in the timed part.
  reader.read_main(bytes(packet(0)));
  reader.fields(xmp);
  const unsigned char stored[16] = {};
  for (auto _ : state) {
    // Worked out anew on every pass, so its cost is timed together with the merge.
    const picmeta::DigestState digest =
        picmeta::iim_digest_state(iptc, std::span<const unsigned char>(stored));
    picmeta::Reconcile(iim, true, digest, xmp, merged);
    benchmark::DoNotOptimize(merged.Keywords()->Count());
  }
  state.SetItemsProcessed(state.iterations());
  // The label gives the size of the IIM block, which the digest is taken over.
  state.SetLabel(std::to_string(iptc.size()) + " bytes of IIM");
}
BENCHMARK(BM_Reconcile);

}  // namespace
