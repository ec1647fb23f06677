#include "shell/bridge_script.hpp"

namespace shell {

std::string_view bridge_script() {
  // invoke(command, args) resolves with the answer's value or rejects with the error
  // text as a plain string. listen(name, fn) calls fn({event, payload}) for every
  // event of that name, in arrival order, and answers the function that stops it.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__QV__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ipc;
  var listeners = Object.create(null);
  function invoke(command, args) {
    if (!channel) return Promise.reject('bridge unavailable');
    var text = JSON.stringify({ c: String(command), a: args === undefined ? null : args });
    return channel.postMessage(text).then(function (answer) {
      var reply = JSON.parse(answer);
      if (reply.ok) return reply.v;
      throw String(reply.e);
    }, function (error) {
      throw String(error && error.message ? error.message : error);
    });
  }
  function listen(name, fn) {
    var list = listeners[name] || (listeners[name] = []);
    var entry = { fn: fn };
    list.push(entry);
    return function unlisten() {
      var at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    };
  }
  function emit(name, payload) {
    var list = listeners[name];
    if (!list) return;
    list.slice().forEach(function (entry) {
      try { entry.fn({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  function win(command, args) { return invoke('window|' + command, args); }
  var windowOps = Object.freeze({
    minimize: function () { return win('minimize'); },
    toggleMaximize: function () { return win('toggle_maximize'); },
    unmaximize: function () { return win('unmaximize'); },
    isMaximized: function () { return win('is_maximized'); },
    close: function () { return win('close'); },
    present: function () { return win('present'); },
    startDragging: function () { return win('start_dragging'); },
    startResizeDragging: function (edge) { return win('start_resize_dragging', { edge: String(edge) }); }
  });
  // Start-up timing: the shell hears once when the first frame of the view the page starts with
  // (the log-in view, or the main view of a restored session; 'vx-view-shown') has been drawn (the
  // second animation frame begins after the first was painted). That frame is the page's first
  // paint and its first view: the frames before it show neither view.
  var painted = handlers && handlers.painted;
  if (painted) {
    var afterFirstView = function () {
      document.removeEventListener('vx-view-shown', afterFirstView);
      requestAnimationFrame(function () {
        requestAnimationFrame(function () {
          painted.postMessage('');
          painted.postMessage('view');
        });
      });
    };
    document.addEventListener('vx-view-shown', afterFirstView);
  }
  Object.defineProperty(window, '__QV__', {
    value: Object.freeze({ invoke: invoke, listen: listen, window: windowOps, _emit: emit }),
    writable: false, configurable: false
  });
})();)JS";
  return kScript;
}

}  // namespace shell
