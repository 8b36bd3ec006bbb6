#pragma once
/// The chaos soak: the soak's four numbered streams while a seeded random schedule of fault
/// spells plays through the simulator, and a host that recovers as the library asks.
///
///   build/release/bench/soak/zrccc_soak --chaos --seconds 900 --interval 60 --seed 7
///
/// Exits 0 when every message was delivered once, in order and whole, or reported, or lost
/// inside a spell that may lose it without a word, and traffic flowed again after every
/// spell; else 1, printing the seed.

namespace zrccc::soak {

int RunChaos(int argc, char** argv);

}  // namespace zrccc::soak
