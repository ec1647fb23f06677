// The texts of a memory extraction: the transcript of the recent conversation, the list of facts
// already stored, the extraction agent's system prompt and the user message that carries both.
// Pure text work: nothing here reads the disk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/memory/memory_entry.hpp"
#include "agent/core/session_event.hpp"

namespace agent::app {

inline constexpr std::string_view kTranscriptUserLabel = "用户";
inline constexpr std::string_view kTranscriptAssistantLabel = "助手";
inline constexpr std::string_view kTranscriptChoiceLabel = "用户（选择）";
// Characters kept of one transcript item.
inline constexpr std::size_t kTranscriptItemChars = 500;
// The transcript takes no further event once it holds more than this many characters.
inline constexpr std::size_t kTranscriptMaxChars = 7999;
// The existing-facts text when the project has no fact.
inline constexpr std::string_view kNoMemoryFacts = "（空）";

// Appends "<label>：<text trimmed, first 500 characters>\n"; nothing when the trimmed text is empty.
void append_transcript_line(std::string& transcript, std::string_view label, std::string_view text);

// The answers of an answered question: every string inside an array among the object's values, in
// the object's order, joined with "；". Empty when there is none.
std::string chosen_answers_text(const Json& answers);

// One line per event that yields text, in window order: a turn's input and a user message as
// "用户" (the turn's own message, which repeats its input right after its start, once), a model
// message's text as "助手", the answers of an answered question as "用户（选择）".
// Once the text holds more than 7999 characters after an event, later events are left out.
std::string extraction_transcript(const std::vector<SessionEvent>& window);

// "- [<id>][<entry_type>] (<first 10 characters of updated_at>): <first 100 of the description>" per
// fact, joined with "\n"; "（空）" without facts.
std::string memory_facts_text(const std::vector<MemoryEntry>& entries);

// The fixed instruction (ending in two line feeds) followed by the memory protocol section for the
// memory directory shown as `memory_dir`.
std::string memory_extraction_system_prompt(std::string_view memory_dir);

// The user message of the extraction session: the rules, the existing facts and the transcript.
std::string memory_extraction_user_message(std::string_view existing_facts, std::string_view transcript);

}  // namespace agent::app
