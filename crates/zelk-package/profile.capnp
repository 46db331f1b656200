# Per-tile cycle profile written by the blocked GEMM runner and read by
# zelk_package::ProfileReport::read. One message per file, standard stream
# framing, not packed. No field has a default: the wire holds plain values.
@0xf0ca94b5676f4e80;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("profile_capnp");

enum StepKind {
  exchange @0;
  compute @1;
  synchronization @2;
  idle @3;
}

struct ProfileStep {
  localIndex @0 :UInt32;
  phase @1 :UInt32;
  epoch @2 :UInt32;
  operation @3 :Text;
  kind @4 :StepKind;      # 16-bit slot 6: the hole after epoch, not a third word
  kernel @5 :Text;
  metadata @6 :List(MetadataEntry);
}

struct MetadataEntry {
  name @0 :Text;
  value @1 :Text;
}

struct CycleSample {
  step @0 :ProfileStep;
  startCycle @1 :UInt32;
  endCycle @2 :UInt32;
}

struct TileProfile {
  physicalTile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct Profile {
  schemaVersion @0 :UInt32;
  clockHz @1 :UInt64;     # 64-bit slot 1: bytes 4-7 stay unused
  tiles @2 :List(TileProfile);
}
