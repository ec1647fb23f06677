// What the workbench server needs of the agent application behind it, as one small interface: the
// agent host supplies the real one (the request bridge onto blocking workers and the application's
// own services), tests a fake. Everything here may be called from the server's tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "agent/app/attachments/attachment_store.hpp"
#include "agent/app/attachments/upload_staging.hpp"
#include "agent/app/core/app_reply.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "agent/app/turn/session_methods.hpp"
#include "agent/app/turn/turn_stream_sink.hpp"
#include "app/local_store/chat_records.hpp"
#include "base/bytes.hpp"
#include "base/json_error.hpp"
#include "base/result.hpp"

namespace app::agent_host {

class WorkbenchBackend {
 public:
  virtual ~WorkbenchBackend() = default;

  // Runs one request text through the request dispatcher and answers the reply envelope's text
  // unchanged: where the caller is when the command does not block, otherwise handed over once.
  // The request runs to its end even when the caller stops waiting. A failure is the worker's own
  // (it panicked or was cancelled): its description.
  virtual boost::asio::awaitable<base::Result<std::string>> dispatch(std::string request) = 0;

  // Starts one streamed send on a blocking worker and returns at once; nothing waits for it and
  // nothing cancels it. It writes the turn's stream values into `channel` and then one closing
  // value: {"kind":"stream_done"}, or {"kind":"stream_error","message":…} — for a body that did
  // not parse, with the message "invalid request json" and no turn.
  virtual void start_stream_send(base::JsonResult<local_store::Req> request,
                                 agent::app::StreamChannel channel) = 0;

  // A receiver of every bus message published from now on.
  virtual agent::app::BusReceiver subscribe() = 0;

  // The staging of one upload under its content name in the staging directory
  // ("attachments/_staging/…"), fed as the body arrives. Called on the blocking workers.
  virtual agent::app::UploadStaging begin_upload(std::string_view extension) = 0;

  // One file of a session's attachment directory, confined to it.
  virtual agent::app::AppResult<agent::app::AttachmentFile> read_attachment(std::string_view session_id,
                                                                            std::string_view path) = 0;
};

}  // namespace app::agent_host
