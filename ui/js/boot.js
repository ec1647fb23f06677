// Marks the moment the page's first script runs, and starts window dragging from the
// drawn title bar.
(function () {
  'use strict';
  window.__QV_BOOT__ = { scriptStart: performance.now() };
  var bar = document.getElementById('titlebar');
  if (bar && window.__QV__) {
    bar.addEventListener('mousedown', function (e) {
      if (e.button === 0) window.__QV__.window.startDragging();
    });
  }
})();
