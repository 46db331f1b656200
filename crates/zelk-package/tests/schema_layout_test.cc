// The wire layout of profile.capnp, checked on the bytes a writer built from
// the schema produces: section sizes, the byte offset of every field, and the
// order of the pointers.
#include <capnp/message.h>
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "profile.capnp.h"

namespace {

// One segment as words, with just enough pointer decoding to walk a message.
class RawSegment {
 public:
  // Cap'n Proto words are eight bytes. The copy is addressed by word index from here on, so a
  // position stays meaningful apart from the builder's memory.
  explicit RawSegment(kj::ArrayPtr<const capnp::word> words) : bytes_(words.size() * 8) {
    std::memcpy(bytes_.data(), words.begin(), bytes_.size());
  }

  // A struct's pointers follow its data words directly: with data at word 1 and two data words,
  // pointer 0 is word 3.
  struct Struct {
    std::size_t word;  // where the data section starts
    std::uint16_t data_words;
    std::uint16_t pointers;
    std::size_t pointer_word(std::size_t index) const { return word + data_words + index; }
  };
  struct List {
    std::size_t word;  // first element (after the tag for struct lists)
    unsigned element_size;
    std::uint32_t count;
    std::uint16_t data_words = 0;  // struct lists only
    std::uint16_t pointers = 0;
    // Struct list elements lie back to back, so the stride is data words plus pointers, two words
    // for a tile. Other lists leave both at zero and must not be indexed this way.
    Struct element(std::size_t index) const {
      return Struct{word + index * (data_words + pointers), data_words, pointers};
    }
  };

  // The index must lie within the segment, as nothing checks it here. Copying the bytes out avoids
  // reading them through a pointer of another type.
  std::uint64_t word(std::size_t index) const {
    std::uint64_t value;
    std::memcpy(&value, bytes_.data() + index * 8, 8);
    return value;
  }
  // Both first and count are in bytes, and first counts from the start of the struct's data
  // section, not of the segment.
  std::vector<std::uint8_t> data(const Struct& s, std::size_t first, std::size_t count) const {
    const auto* start = reinterpret_cast<const std::uint8_t*>(bytes_.data()) + s.word * 8 + first;
    return {start, start + count};
  }

  // The low two bits give the pointer's kind, 0 for a struct. Bits 32 to 47 hold the data words
  // and 48 to 63 the pointers, so the root's upper half is 0x00010002. A wrong kind is reported
  // but decoding goes on.
  Struct follow_struct(std::size_t pointer_word) const {
    const std::uint64_t pointer = word(pointer_word);
    EXPECT_EQ(pointer & 3, 0u) << "not a struct pointer";
    return Struct{target(pointer_word), static_cast<std::uint16_t>(pointer >> 32),
                  static_cast<std::uint16_t>(pointer >> 48)};
  }

  // Kind 1 is a list. Bits 32 to 34 give the element size code and the 29 bits above them the
  // count.
  List follow_list(std::size_t pointer_word) const {
    const std::uint64_t pointer = word(pointer_word);
    EXPECT_EQ(pointer & 3, 1u) << "not a list pointer";
    List list{target(pointer_word), static_cast<unsigned>((pointer >> 32) & 7),
              static_cast<std::uint32_t>(pointer >> 35)};
    // For this code the pointer's count is in words, not elements, so the real count has to come
    // from the tag. One sample of one data word and one pointer has 2 in the pointer and 1 in the
    // tag.
    if (list.element_size == 7) {  // inline composite: a tag word describes the elements
      const std::uint64_t tag = word(list.word);
      list.count = static_cast<std::uint32_t>((tag >> 2) & 0x3FFFFFFF);
      list.data_words = static_cast<std::uint16_t>(tag >> 32);
      list.pointers = static_cast<std::uint16_t>(tag >> 48);
      // Steps over the tag so that element 0 starts at the list's word.
      list.word += 1;
    }
    return list;
  }

  // The count includes the terminating zero byte, and so does the returned string: "op" comes back
  // with length 3.
  std::string text(std::size_t pointer_word) const {
    const List list = follow_list(pointer_word);
    EXPECT_EQ(list.element_size, 2u) << "Text must be a byte list";
    return std::string(reinterpret_cast<const char*>(bytes_.data()) + list.word * 8, list.count);
  }

 private:
  // The offset is a signed 30-bit number of words above the two kind bits. Shifting it as a signed
  // value drops those bits and keeps the sign. It counts from the word after the pointer, so
  // offset 0 at word 0 leads to word 1.
  std::size_t target(std::size_t pointer_word) const {
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word(pointer_word))) >> 2;
    return pointer_word + 1 + offset;
  }

  std::vector<std::byte> bytes_;
};

using Bytes = std::vector<std::uint8_t>;

// Builds one message with one tile, one sample and one metadata entry. The integer fields have
// bytes that differ from each other, so a field that is shifted, swapped or of another width shows
// up in the comparisons.
class SchemaLayout : public ::testing::Test {
 protected:
  SchemaLayout() {
    // The segment is copied out, so the builder need not outlive the constructor.
    capnp::MallocMessageBuilder builder;
    auto root = builder.initRoot<profile_capnp::Profile>();
    root.setSchemaVersion(0xA1A2A3A4);
    root.setClockHz(0xB1B2B3B4B5B6B7B8);
    auto tile = root.initTiles(1)[0];
    tile.setPhysicalTile(0xC1C2C3C4);
    auto sample = tile.initSamples(1)[0];
    sample.setStartCycle(0xD1D2D3D4);
    sample.setEndCycle(0xE1E2E3E4);
    auto step = sample.initStep();
    step.setLocalIndex(0x11121314);
    step.setPhase(0x21222324);
    step.setEpoch(0x31323334);
    step.setOperation("op");
    // Its ordinal is 2, so the kind leaves a nonzero byte that can be found in the data.
    step.setKind(profile_capnp::StepKind::SYNCHRONIZATION);
    step.setKernel("kernel");
    auto entry = step.initMetadata(1)[0];
    entry.setName("name");
    entry.setValue("value");
    const auto segments = builder.getSegmentsForOutput();
    // The walker knows only struct and list pointers within one segment. A second segment would
    // bring far pointers, which it can't follow.
    EXPECT_EQ(segments.size(), 1u);
    segment_ = std::make_unique<RawSegment>(segments[0]);
  }

  const RawSegment& segment() const { return *segment_; }
  // The first word of the segment is the root pointer. The accessors below walk on from it anew at
  // each call, each one through the one before.
  RawSegment::Struct root() const { return segment().follow_struct(0); }
  RawSegment::List tiles() const { return segment().follow_list(root().pointer_word(0)); }
  RawSegment::List samples() const { return segment().follow_list(tiles().element(0).pointer_word(0)); }
  RawSegment::Struct step() const { return segment().follow_struct(samples().element(0).pointer_word(0)); }

 private:
  std::unique_ptr<RawSegment> segment_;
};

TEST_F(SchemaLayout, ProfileHasVersionInSlotZeroAndClockInTheSecondWord) {
  EXPECT_EQ(root().data_words, 2);
  EXPECT_EQ(root().pointers, 1);
  // Values are little-endian. The 32-bit version takes bytes 0 to 3, and the 64-bit clock has to
  // start on a multiple of eight, which leaves bytes 4 to 7 zero.
  EXPECT_EQ(segment().data(root(), 0, 16),
            (Bytes{0xA4, 0xA3, 0xA2, 0xA1, 0, 0, 0, 0, 0xB8, 0xB7, 0xB6, 0xB5, 0xB4, 0xB3, 0xB2, 0xB1}));
  EXPECT_EQ(tiles().element_size, 7u) << "tiles must be a struct list";
  EXPECT_EQ(tiles().count, 1u);
}

TEST_F(SchemaLayout, TileProfileHasItsNumberThenASampleList) {
  EXPECT_EQ(tiles().data_words, 1);
  EXPECT_EQ(tiles().pointers, 1);
  // The tile number fills half of the data word and the rest is zero padding.
  EXPECT_EQ(segment().data(tiles().element(0), 0, 8), (Bytes{0xC4, 0xC3, 0xC2, 0xC1, 0, 0, 0, 0}));
  EXPECT_EQ(samples().element_size, 7u);
  EXPECT_EQ(samples().count, 1u);
}

TEST_F(SchemaLayout, CycleSampleSharesOneDataWordBetweenTheCyclesAndPointsToItsStepFirst) {
  EXPECT_EQ(samples().data_words, 1);
  EXPECT_EQ(samples().pointers, 1);
  // The start cycle is at byte 0 and the end cycle at byte 4, with no padding left.
  EXPECT_EQ(segment().data(samples().element(0), 0, 8), (Bytes{0xD4, 0xD3, 0xD2, 0xD1, 0xE4, 0xE3, 0xE2, 0xE1}));
  EXPECT_EQ(step().data_words, 2);
  EXPECT_EQ(step().pointers, 3);
}

TEST_F(SchemaLayout, ProfileStepPutsKindInSixteenBitSlotSixAndItsTextsBeforeTheMetadata) {
  // Three 32-bit fields take bytes 0 to 11. The 16-bit kind follows at byte 12, which is slot 6
  // counted in 16-bit units, and two bytes of padding complete the second word.
  EXPECT_EQ(segment().data(step(), 0, 16), (Bytes{0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21,  //
                                                  0x34, 0x33, 0x32, 0x31, 2, 0, 0, 0}));
  // The explicit length keeps the terminating zero in the expected string, which a plain literal
  // would lose.
  EXPECT_EQ(segment().text(step().pointer_word(0)), std::string("op\0", 3));
  EXPECT_EQ(segment().text(step().pointer_word(1)), std::string("kernel\0", 7));
  const RawSegment::List metadata = segment().follow_list(step().pointer_word(2));
  EXPECT_EQ(metadata.element_size, 7u);
  EXPECT_EQ(metadata.count, 1u);
  // An entry is two text pointers and nothing else, so its elements are two words apart.
  EXPECT_EQ(metadata.data_words, 0);
  EXPECT_EQ(metadata.pointers, 2);
  EXPECT_EQ(segment().text(metadata.element(0).pointer_word(0)), std::string("name\0", 5));
  EXPECT_EQ(segment().text(metadata.element(0).pointer_word(1)), std::string("value\0", 6));
}

// Checks the compiled schema rather than bytes. Ordinals decide where fields are placed, so a
// reordered or renumbered field would change the layout of stored profiles.
TEST(SchemaDeclarations, FieldsHaveTheirOrdinalsInOrderAndNoDefaults) {
  struct Expected {
    capnp::StructSchema schema;
    std::vector<std::string> fields;
  };
  const std::vector<Expected> structs = {
      {capnp::Schema::from<profile_capnp::Profile>(), {"schemaVersion", "clockHz", "tiles"}},
      {capnp::Schema::from<profile_capnp::TileProfile>(), {"physicalTile", "samples"}},
      {capnp::Schema::from<profile_capnp::CycleSample>(), {"step", "startCycle", "endCycle"}},
      {capnp::Schema::from<profile_capnp::ProfileStep>(),
       {"localIndex", "phase", "epoch", "operation", "kind", "kernel", "metadata"}},
      {capnp::Schema::from<profile_capnp::MetadataEntry>(), {"name", "value"}},
  };
  for (const Expected& expected : structs) {
    SCOPED_TRACE(std::string(expected.schema.getShortDisplayName().cStr()));
    const auto fields = expected.schema.getFields();
    ASSERT_EQ(fields.size(), expected.fields.size());
    EXPECT_EQ(expected.schema.getUnionFields().size(), 0u);
    for (unsigned i = 0; i < fields.size(); ++i) {
      const auto proto = fields[i].getProto();
      EXPECT_EQ(std::string(proto.getName().cStr()), expected.fields[i]);
      EXPECT_EQ(proto.getOrdinal().getExplicit(), i);
      // Only a slot has the default that is read next, so a group has to end the test here.
      ASSERT_TRUE(proto.isSlot()) << "no groups";
      // Cap'n Proto stores a field XORed with its default. Without defaults the raw bytes are the
      // values themselves, as the layout tests expect.
      EXPECT_FALSE(proto.getSlot().getHadExplicitDefault()) << proto.getName().cStr();
    }
  }
  const auto kinds = capnp::Schema::from<profile_capnp::StepKind>().getEnumerants();
  ASSERT_EQ(kinds.size(), 4u);
  const std::vector<std::string> kind_names = {"exchange", "compute", "synchronization", "idle"};
  for (unsigned i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(std::string(kinds[i].getProto().getName().cStr()), kind_names[i]);
    // The ordinal is what a stored step carries as its kind, so a new order would give old
    // profiles other kinds.
    EXPECT_EQ(kinds[i].getOrdinal(), i);
  }
}

}  // namespace
