// The workbench's web bundle served from the UI directory, with the additions the index page gets.
#include <limits>
#include <string>

#include "agent/app/core/whole_file.hpp"
#include "app/agent_host/workbench_gate.hpp"
#include "app/agent_host/workbench_routes.hpp"
#include "app/agent_host/workbench_ui.hpp"

namespace app::agent_host {

namespace workbench_files_detail {

constexpr std::string_view kHideRailStyle = "<style>.activitybar{display:none!important}</style>";

// Keeps the page off the shell's IPC global (the bundle then takes its HTTP road), answers the
// bundle's sign-in requests with the local user, and turns the sign-in view into the main view.
constexpr std::string_view kBootstrapScript = R"JS(<script>(function(){
try{delete window.__QV__;}catch(e){}
try{window.__QV__=undefined;}catch(e){}
var user={user_id:"local",username:"local",nickname:"Tilvaron",roles:[],must_change_password:false};
var answer={ok:true,data:{user:user}};
var pageFetch=window.fetch.bind(window);
window.fetch=function(target,options){
try{
if(typeof target==="string"&&target.indexOf("/api")===0&&options&&typeof options.body==="string"){
var cmd=JSON.parse(options.body).cmd;
if(cmd==="current_user"||cmd==="login"||cmd==="logout"){
return Promise.resolve(new Response(JSON.stringify(answer),{status:200,headers:{"Content-Type":"application/json"}}));
}
}
}catch(e){}
return pageFetch(target,options);
};
function leaveLogin(){
if(location.hash==="#/login"){
location.hash="#/";
if(typeof window.showMainView==="function")window.showMainView();
}
}
window.addEventListener("hashchange",leaveLogin);
document.addEventListener("DOMContentLoaded",leaveLogin);
})();</script>)JS";

// A header value that would end the header line early.
bool holds_control(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace workbench_files_detail

net::HttpResponse serve_workbench_file(const WorkbenchServerState& state, std::string_view path,
                                       bool with_cookie) {
  namespace d = workbench_files_detail;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.find("..") != std::string_view::npos) return net::HttpResponse::empty(403);
  const std::filesystem::path file =
      state.ui_dir / (path.empty() ? std::string("index.html") : std::string(path));
  auto read = agent::app::read_regular_file_head(file, std::numeric_limits<std::uint64_t>::max());
  if (!read) return net::HttpResponse::empty(404);
  std::string body = std::move(read->bytes);
  if (file.filename() == "index.html") {
    if (state.hide_rail) body.append(d::kHideRailStyle);
    if (state.shim) body.append(d::kBootstrapScript);
  }
  net::HttpResponse response;
  response.status = 200;
  response.headers.add("content-type", std::string(content_type_for(file.string())));
  response.headers.add("x-content-type-options", "nosniff");
  if (with_cookie && !state.token.empty()) {
    if (d::holds_control(state.token)) return net::HttpResponse::empty(500);
    response.headers.add("set-cookie", "zelt=" + state.token + "; Path=/; HttpOnly; SameSite=Strict");
  }
  response.body = std::move(body);
  return response;
}

boost::asio::awaitable<net::HttpResponse> handle_workbench_index(StatePtr state, net::HttpRequest request) {
  if (!is_local_host(request.headers)) co_return net::HttpResponse::empty(403);
  // Whoever loads the page without the token gets the page and nothing that admits requests.
  co_return serve_workbench_file(*state, "", query_proves_token(state->token, request.target));
}

boost::asio::awaitable<net::HttpResponse> handle_workbench_asset(StatePtr state, net::HttpRequest request) {
  if (!is_local_host(request.headers)) co_return net::HttpResponse::empty(403);
  co_return serve_workbench_file(*state, request.path, false);
}

}  // namespace app::agent_host
