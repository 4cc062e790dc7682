// The scene reader on arbitrary documents: a text that is JSON is read into
// the entity answer or refused, never anything else. What it serves holds
// finite floats only, and its converted file reads back as the same answer.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scene_reader.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkFinite(std::initializer_list<float> values) {
  for (const float value : values) check(std::isfinite(value));
}

// The JSON form writes -0 as a whole number, which reads back as +0: every
// float of `message` with a negative zero is made +0 before comparing.
void positiveZeros(google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const google::protobuf::FieldDescriptor* field : fields) {
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_FLOAT && !field->is_repeated()) {
      reflection->SetFloat(&message, field, reflection->GetFloat(message, field) + 0.0f);
    } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          positiveZeros(*reflection->MutableRepeatedMessage(&message, field, i));
        }
      } else {
        positiveZeros(*reflection->MutableMessage(&message, field));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json scene = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
  if (scene.is_discarded()) return 0;
  const auto answer = ambrel::parseJsonToGetSpatialEntitiesResponse(scene);
  if (!answer) return 0;
  for (const auto& entity : answer->spatialentities()) {
    for (const auto& c : entity.components()) {
      if (c.has_bounded2d()) {
        const auto& r = c.bounded2d();
        checkFinite({r.offset().x(), r.offset().y(), r.extent().width(), r.extent().height()});
      }
      if (c.has_bounded3d()) {
        const auto& r = c.bounded3d();
        checkFinite({r.offset().x(), r.offset().y(), r.offset().z(), r.extent().width(), r.extent().height(),
                     r.extent().depth()});
      }
      if (c.has_locatable()) {
        const auto& p = c.locatable();
        checkFinite({p.orientation().x(), p.orientation().y(), p.orientation().z(), p.orientation().w(),
                     p.position().x(), p.position().y(), p.position().z()});
      }
    }
  }
  // The converted file, read back with the protocol library's parser.
  static const std::string path = "/tmp/scene_reader_fuzz_" + std::to_string(::getpid()) + ".json";
  check(ambrel::writeConvertedSceneFile(*answer, path));
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  kavren::GetSpatialEntitiesResponse back;
  check(google::protobuf::util::JsonStringToMessage(text.str(), &back).ok());
  kavren::GetSpatialEntitiesResponse expected = *answer;
  positiveZeros(expected);
  positiveZeros(back);
  check(google::protobuf::util::MessageDifferencer::Equals(expected, back));
  return 0;
}
