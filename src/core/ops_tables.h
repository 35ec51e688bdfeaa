// Operation tables that an architecture record points to for the roles beyond speech
// recognition: diarization, language identification and voice activity. The engine core
// reaches them through slots 12 to 14 of vocrit::Arch; each table's slots belong to the
// entry points of its role.
#pragma once

namespace vocrit {

struct DiarizeOps {};
struct LangidOps {};
struct VadOps {};

}  // namespace vocrit
