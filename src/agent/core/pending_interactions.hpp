// Filing a question or a form only while the session waits for nothing else: the check and the
// insertion happen in one hold of both registries' locks (the questions' lock always first), so a
// sub-agent's escalation and the turn's own question cannot both be filed for one session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/core/pending_forms.hpp"
#include "agent/core/pending_questions.hpp"

namespace agent {

// Files the questions unless the session has a pending question, or a pending form when `forms` is
// given; nothing ("busy") otherwise.
std::optional<PendingQuestionWait> register_questions_if_idle(const PendingQuestions& questions,
                                                              const PendingForms* forms,
                                                              std::string session_id,
                                                              std::vector<AskQuestion> asked);

// Files the form unless the session has a pending question or form; nothing ("busy") otherwise.
std::optional<PendingFormWait> register_form_if_idle(const PendingQuestions& questions,
                                                     const PendingForms& forms, std::string session_id,
                                                     FormSpec form);

}  // namespace agent
