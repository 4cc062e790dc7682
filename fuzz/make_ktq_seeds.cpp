// Writes the seeds of the recording-file reader and layout targets (not run by
// the build): small recordings written by the library (layouts with strings
// and vectors, raw images, audio, custom blocks; compressed or not; classic,
// preallocated, split and unindexed; one with a number of an extreme exponent
// in a layout, also a seed of the session-capture replay target), and layout
// descriptions with records.
//
//   make_ktq_seeds <corpus folder>   (fuzz/corpus)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "ktq/DataSource.h"
#include "ktq/RecordFileWriter.h"
#include "ktq/Recordable.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

struct ValuesLayout : public ktq::AutoDataLayout {
  ktq::DataPieceValue<int32_t> counter{"counter"};
  ktq::DataPieceValue<double> value{"value"};
  ktq::DataPieceValue<ktq::Bool> flag{"flag"};
  ktq::DataPieceString name{"name"};
  ktq::DataPieceVector<float> samples{"samples"};
  ktq::DataPieceStringMap<std::string> labels{"labels"};
  ktq::AutoDataLayoutEnd end;
};

struct ImageConfig : public ktq::AutoDataLayout {
  ktq::DataPieceValue<uint32_t> width{"image_width"};
  ktq::DataPieceValue<uint32_t> height{"image_height"};
  ktq::DataPieceEnum<ktq::PixelFormat, uint32_t> pixelFormat{"image_pixel_format"};
  ktq::AutoDataLayoutEnd end;
};

struct Frame : public ktq::AutoDataLayout {
  ktq::DataPieceValue<uint64_t> frameNumber{"frame_number"};
  ktq::AutoDataLayoutEnd end;
};

class Stream : public ktq::Recordable {
 public:
  Stream(ktq::RecordableTypeId type, const std::string& flavor) : Recordable(type, flavor) {}
  const ktq::Record* createConfigurationRecord() override { return nullptr; }
  const ktq::Record* createStateRecord() override { return nullptr; }
};

// Layout records: a configuration record and data records with strings,
// vectors, maps and Bool values.
class ValuesStream : public Stream {
 public:
  ValuesStream() : Stream(ktq::RecordableTypeId::InputDataRecordableClass, "fuzz/values") {
    addRecordFormat(ktq::RecordType::Configuration, 1, layout.getContentBlock(), {&layout});
    addRecordFormat(ktq::RecordType::Data, 1, layout.getContentBlock(), {&layout});
  }
  void write(double timestamp, ktq::RecordType type, int n) {
    layout.counter.set(n);
    layout.value.set(n * 0.1);
    layout.flag.set(n % 2 == 0);
    layout.name.stage(n % 3 == 0 ? "" : "sample " + std::to_string(n));
    layout.samples.stage(std::vector<float>(static_cast<size_t>(n % 4), 1.5f));
    layout.labels.stage(n % 2 ? std::map<std::string, std::string>{{"k", "v"}} : std::map<std::string, std::string>{});
    createRecord(timestamp, type, 1, ktq::DataSource(layout));
  }
  ValuesLayout layout;
};

// Raw grey images of 16 x 16 (large enough to be compressed) described by the configuration record, then audio
// and a custom block.
class MediaStream : public Stream {
 public:
  MediaStream() : Stream(ktq::RecordableTypeId::DeviceIndependentRgbImages, "") {
    addRecordFormat(ktq::RecordType::Configuration, 1, config.getContentBlock(), {&config});
    addRecordFormat(ktq::RecordType::Data, 1, ktq::RecordFormat("data_layout/size=8+image/raw"), {&frame});
    addRecordFormat(ktq::RecordType::Data, 2,
                    ktq::RecordFormat("audio/pcm/int16le/channels=2/rate=48000+custom/size=6"), {});
  }
  void writeConfiguration() {
    config.width.set(16);
    config.height.set(16);
    config.pixelFormat.set(ktq::PixelFormat::GREY8);
    createRecord(0.5, ktq::RecordType::Configuration, 1, ktq::DataSource(config));
  }
  void writeImage(double timestamp, uint64_t n) {
    frame.frameNumber.set(n);
    Bytes pixels(256, static_cast<uint8_t>(n));
    createRecord(timestamp, ktq::RecordType::Data, 1,
                 ktq::DataSource(frame, ktq::DataSourceChunk(pixels.data(), pixels.size())));
  }
  void writeAudio(double timestamp) {
    Bytes samples(256 + 6, 3);
    createRecord(timestamp, ktq::RecordType::Data, 2, ktq::DataSource(ktq::DataSourceChunk(samples.data(), samples.size())));
  }
  ImageConfig config;
  Frame frame;
};

// One double in records whose layout tags it with a text that is later
// replaced by a number of the same length.
class NoteStream : public Stream {
 public:
  static constexpr const char* kText = R"("number_comes_here_later___")";
  NoteStream()
      : Stream(ktq::RecordableTypeId::InputDataRecordableClass, "fuzz/note"),
        layout(std::string(R"({"data_layout":[{"name":"x","type":"DataPieceValue<double>","default":0.5,"tags":{"note":)") +
               kText + "}}]}") {
    addRecordFormat(ktq::RecordType::Configuration, 1, layout.getContentBlock(), {&layout});
    addRecordFormat(ktq::RecordType::Data, 1, layout.getContentBlock(), {&layout});
    layout.getFixedData().resize(layout.getFixedDataSizeNeeded());  // made from JSON: no buffer yet
  }
  void write(double timestamp, ktq::RecordType type, double x) {
    dynamic_cast<ktq::DataPieceValue<double>&>(*layout.getFixedPieces()[0]).set(x);
    createRecord(timestamp, type, 1, ktq::DataSource(layout));
  }
  ktq::ManualDataLayout layout;
};

std::string record(const std::string& path, ktq::CompressionPreset preset, bool splitHead, bool preallocate) {
  ValuesStream values;
  MediaStream media;
  values.setCompression(preset);
  media.setCompression(preset);
  ktq::RecordFileWriter writer;
  writer.addRecordable(&values);
  writer.addRecordable(&media);
  writer.setTag("seed", path.substr(path.rfind('/') + 1));
  if (preallocate) {
    auto preliminary = std::make_unique<std::deque<ktq::IndexRecord::DiskRecordInfo>>();
    preliminary->emplace_back(1.0, 100, values.getStreamId(), ktq::RecordType::Data);
    writer.preallocateIndex(std::move(preliminary));
  }
  if (writer.createFileAsync(path, splitHead) != 0) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
  }
  values.write(0.25, ktq::RecordType::Configuration, 0);
  media.writeConfiguration();
  for (int n = 1; n <= 3; ++n) {
    values.write(n, ktq::RecordType::Data, n);
    media.writeImage(n + 0.5, static_cast<uint64_t>(n));
  }
  media.writeAudio(4);
  writer.waitForFileClosed();
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_ktq_seeds <corpus folder>\n");
    return 2;
  }
  const std::string corpus = argv[1];
  const std::string reader = corpus + "/ktq_reader_fuzz/";
  const std::string scratch = "/tmp/make_ktq_seeds.ktq";

  writeBytes(reader + "classic_uncompressed", readBytes(record(scratch, ktq::CompressionPreset::None, false, false)));
  writeBytes(reader + "classic_zstd", readBytes(record(scratch, ktq::CompressionPreset::ZstdFast, false, false)));
  writeBytes(reader + "preallocated_lz4", readBytes(record(scratch, ktq::CompressionPreset::Lz4Fast, false, true)));
  // Split: the head chunk, the marker, then the records chunk.
  {
    Bytes head = readBytes(record(scratch, ktq::CompressionPreset::ZstdFast, true, false));
    const Bytes records = readBytes(scratch + "_1");
    head.insert(head.end(), {'#', 'C', 'H', 'U', 'N', 'K', '1', '#'});
    head.insert(head.end(), records.begin(), records.end());
    writeBytes(reader + "split_zstd", head);
    std::remove((scratch + "_1").c_str());
  }
  // Cut short before its index (a crash while recording): opened by a rebuild.
  {
    Bytes bytes = readBytes(record(scratch, ktq::CompressionPreset::None, false, false));
    uint64_t indexOffset = 0;
    std::memcpy(&indexOffset, bytes.data() + 24, 8);
    bytes.resize(indexOffset + 7);
    std::memset(bytes.data() + 24, 0, 8);
    writeBytes(reader + "unindexed_cut", bytes);
  }
  // A layout tagged with a number of a long mantissa and an exponent far below
  // the smallest denormal (a reader once crashed on it); the session-capture
  // replay target reads every stream's layout too.
  {
    {
      NoteStream note;
      ktq::RecordFileWriter writer;
      writer.addRecordable(&note);
      writer.createFileAsync(scratch);
      note.write(0.5, ktq::RecordType::Configuration, 1.0);
      note.write(1.0, ktq::RecordType::Data, -2.5e-310);
      writer.waitForFileClosed();
    }
    Bytes bytes = readBytes(scratch);
    const std::string text = NoteStream::kText;
    const std::string number = "-0.11111111111111111111e-330";  // as long as the text
    auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    if (at == bytes.end() || number.size() != text.size()) {
      std::fprintf(stderr, "make_ktq_seeds: the layout's text is not in the file\n");
      return 1;
    }
    std::copy(number.begin(), number.end(), at);
    writeBytes(reader + "tiny_number_in_a_layout", bytes);
    std::filesystem::create_directories(corpus + "/session_capture_replay_fuzz");
    writeBytes(corpus + "/session_capture_replay_fuzz/tiny_number_in_a_layout", bytes);
  }
  std::remove(scratch.c_str());

  // Layout descriptions, each followed by a record (after a zero byte) where
  // it has one.
  const std::string layouts = corpus + "/layout_json_fuzz/";
  auto withRecord = [](ktq::DataLayout& layout, const std::string& description) {
    Bytes bytes(description.begin(), description.end());
    bytes.push_back(0);
    ktq::DataSource source(layout);
    Bytes payload(source.getDataSize());
    source.copyTo(payload.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  };
  {
    ValuesLayout layout;
    layout.counter.set(-7);
    layout.value.set(2.5);
    layout.flag.set(true);
    layout.name.stage("name");
    layout.samples.stage({1.5f, -0.25f});
    layout.labels.stage({{"a", "b"}, {"", "empty key"}});
    writeBytes(layouts + "values_with_record", withRecord(layout, layout.asJson()));
  }
  {
    ImageConfig layout;
    layout.width.set(640);
    layout.height.set(480);
    layout.pixelFormat.set(ktq::PixelFormat::RGB8);
    ktq::JsonFormatProfileSpec pretty;
    pretty.pretty = true;
    writeBytes(layouts + "image_config_pretty", withRecord(layout, layout.asJson(pretty)));
  }
  const std::string described = R"({"data_layout":[
{"name":"d","type":"DataPieceValue<double>","default":NaN,"properties":{"max":Infinity}},
{"name":"a","type":"DataPieceArray<int16_t>","size":3,"default":[1,-2,3]},
{"name":"p","type":"DataPieceValue<Point3Df>","default":[0.1,0.2,0.3]},
{"name":"m","type":"DataPieceArray<Matrix2Dd>","size":1},
{"name":"v","type":"DataPieceVector<uint64_t>","default":[18446744073709551615]},
{"name":"s","type":"DataPieceVector<string>","default":["x",""],"tags":{"t":"u"},"required":true},
{"name":"map","type":"DataPieceStringMap<Bool>","default":{"k":true}}]})";
  writeBytes(layouts + "every_kind", Bytes(described.begin(), described.end()));
  // Numbers of extreme exponents and long mantissas: below the smallest
  // denormal, denormals, near the largest double, and too large for one.
  const std::string extremes = R"({"data_layout":[
{"name":"a","type":"DataPieceValue<double>","default":0.11111111111111111111e-330},
{"name":"b","type":"DataPieceVector<double>","default":[1e-400,4.9406564584124654e-324,1e-324,2.2250738585072011e-308,1.7976931348623157e308,-1.111111e-330,123456789012345678901234567890e-350]},
{"name":"c","type":"DataPieceStringMap<float>","default":{"x":1e-46,"y":3.4028235e38,"z":-0.1e-2147483647}},
{"name":"d","type":"DataPieceValue<Point3Dd>","default":[1e-330,0.0000000000000000000000000000000000001e330,-1.2345678901234567890123e-320]},
{"name":"e","type":"DataPieceValue<double>","properties":{"min":-1.111111111111111111e-330,"max":1e308}}]})";
  {
    auto layout = ktq::DataLayout::makeFromJson(extremes);
    ktq::DataSource source(*layout);
    Bytes bytes(extremes.begin(), extremes.end());
    bytes.push_back(0);
    Bytes payload(source.getDataSize());
    source.copyTo(payload.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    writeBytes(layouts + "extreme_exponents", bytes);
  }
  const std::string tooLarge =
      R"({"data_layout":[{"name":"a","type":"DataPieceValue<double>","default":1e309},{"name":"b","type":"DataPieceValue<float>","default":1.8e308}]})";
  writeBytes(layouts + "too_large_numbers", Bytes(tooLarge.begin(), tooLarge.end()));
  return 0;
}
