/*
 * Connects the media command names to the blob and file functions that do the work. Most handlers
 * start a small coroutine that takes its named arguments out of CommandArgs, awaits one such
 * function, and turns the result into JSON or passes the error on unchanged. These handlers share
 * one immutable copy of the services, which a running command keeps alive through its own pointer.
 * The capture commands touch no services and answer a fixed refusal.
 */
#include "app/media/media_bindings.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/media/blob_transfer.hpp"
#include "app/media/capture.hpp"
#include "app/media/media_files.hpp"

namespace app::media {
namespace media_bindings_detail {

namespace asio = boost::asio;
using ipc::CommandArgs;
using ipc::CommandResult;
using Shared = std::shared_ptr<const MediaServices>;

// What an upload answers: the reference alone (blob_put) or with the holding node (blob_put_ref).
enum class UploadAnswer { Reference, ReferenceAndHome };

// `s` and `args` are taken by value so that they live in the coroutine frame: upload_blob borrows
// the context by reference and suspends, and the context must stay valid even if the handler that
// started the command is gone.
asio::awaitable<CommandResult> blob_put_body(Shared s, CommandArgs args, UploadAnswer shape) {
  auto uploaded = co_await upload_blob(s->context, args.text("dataB64"), args.text("mime"));
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  std::string ref = "b3:" + uploaded->hash;
  // One shape answers a bare string, "b3:" and 64 digits; the other an object with that string as
  // `ref` and a `home` that is an empty string when the node named no holder.
  if (shape == UploadAnswer::Reference) co_return base::Json(std::move(ref));
  base::Json answer = base::Json::object();
  answer["ref"] = std::move(ref);
  answer["home"] = std::move(uploaded->home);
  co_return answer;
}

asio::awaitable<CommandResult> blob_get_body(Shared s, CommandArgs args) {
  auto uri = co_await download_blob(s->context, args.text("reference"), args.text("homeNode"));
  if (!uri) co_return std::unexpected(std::move(uri.error()));
  co_return base::Json(std::move(*uri));
}

asio::awaitable<CommandResult> media_file_body(Shared s, CommandArgs args) {
  auto path =
      co_await media_file(s->context, args.texts("references"), args.text("homeNode"), args.text("ext"));
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return base::Json(std::move(*path));
}

asio::awaitable<CommandResult> save_media_body(Shared s, CommandArgs args) {
  auto path =
      co_await save_media(s->context, args.texts("references"), args.text("homeNode"), args.text("filename"));
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return base::Json(std::move(*path));
}

asio::awaitable<CommandResult> open_path_body(Shared s, CommandArgs args) {
  co_return co_await open_received(s->context, args.text("path"), s->opener);
}

// Only the pointer is kept in the frame, so `text` must outlive the coroutine; the constants
// passed below last for the whole program.
asio::awaitable<CommandResult> refuse(const char* text) { co_return base::fail(text); }

}  // namespace media_bindings_detail

base::Status register_media_commands(ipc::Dispatcher& dispatcher, const MediaServices& services) {
  namespace d = media_bindings_detail;
  // Copied once, so the caller's `services` need not outlive this call.
  const auto s = std::make_shared<const MediaServices>(services);
  // The initialisers run in order and all of them run, even when an earlier registration has
  // failed.
  const base::Status registered[] = {
      dispatcher.register_async("blob_put",
                                [s](ipc::CommandArgs args) {
                                  return d::blob_put_body(s, std::move(args), d::UploadAnswer::Reference);
                                }),
      dispatcher.register_async("blob_put_ref",
                                [s](ipc::CommandArgs args) {
                                  return d::blob_put_body(s, std::move(args),
                                                          d::UploadAnswer::ReferenceAndHome);
                                }),
      dispatcher.register_async("blob_get",
                                [s](ipc::CommandArgs args) { return d::blob_get_body(s, std::move(args)); }),
      dispatcher.register_async(
          "media_file", [s](ipc::CommandArgs args) { return d::media_file_body(s, std::move(args)); }),
      dispatcher.register_async(
          "save_media", [s](ipc::CommandArgs args) { return d::save_media_body(s, std::move(args)); }),
      dispatcher.register_async("open_path",
                                [s](ipc::CommandArgs args) { return d::open_path_body(s, std::move(args)); }),
      dispatcher.register_async("capture_screen",
                                [](ipc::CommandArgs) { return d::refuse(kCaptureScreenRefusal); }),
      dispatcher.register_async("list_windows",
                                [](ipc::CommandArgs) { return d::refuse(kListWindowsRefusal); }),
      dispatcher.register_async("capture_window",
                                [](ipc::CommandArgs) { return d::refuse(kCaptureWindowRefusal); }),
  };
  // The first failure in table order is returned; commands that did register stay registered.
  for (const auto& done : registered) {
    if (!done) return done;
  }
  return {};
}

}  // namespace app::media
