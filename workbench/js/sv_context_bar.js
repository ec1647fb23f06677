// Beside the open session: how full its context is (`get_context_usage`) and the button that
// compacts it (`compact`). It reads again when a session is opened and when a turn of the open
// session ends or its context is compacted; a failure shows the server's text in place of the figures.
(function() {
'use strict';

var D = window.SvDom;

// ctx: {request(cmd, params), sessionId()}.
function create(ctx) {
  var root = D.el('span', 'sv-context', null, {'data-role': 'context'});
  var usage = D.el('span', 'sv-context-usage', '', {title: '上下文用量'});
  var compact = D.el('button', 'sv-btn', '压缩上下文', {type: 'button', 'data-role': 'compact'});
  root.appendChild(usage);
  root.appendChild(compact);

  // meta: the opened session's row when it is known. A session with no event stored yet has no
  // figure to give: it is asked once its first turn has ended.
  function load(meta) {
    var id = ctx.sessionId();
    if (!id || (meta && meta.id === id && meta.event_count === 0)) {
      usage.textContent = '';
      return Promise.resolve();
    }
    return ctx.request('get_context_usage', {session_id: id})
        .then(
            function(d) {
              if (ctx.sessionId() !== id) return;
              d = d || {};
              usage.textContent = '上下文 ' + (d.pct !== undefined ? d.pct + '%' : '') +
                  (d.used !== undefined ? '（' + d.used + ' / ' + (d.usable || d.window || '?') + '）' : '');
            },
            function(e) {
              if (ctx.sessionId() !== id) return;
              // A new session has no stored turn yet, hence no figure: nothing to show until it has.
              usage.textContent = e && e.code === 'not_found' ? '' : D.errorText(e);
            });
  }

  compact.addEventListener('click', function() {
    var id = ctx.sessionId();
    if (!id) return;
    compact.disabled = true;
    usage.textContent = '压缩中…';
    ctx.request('compact', {session_id: id})
        .then(function() { return load(); }, function(e) { usage.textContent = D.errorText(e); })
        .then(function() { compact.disabled = false; });
  });

  return {
    element: root,
    load: load,
    onBus: function(bus) {
      // A turn's end and a compaction (the button, /compact, the automatic one) change the figure.
      var kind = bus && bus.event && bus.event.kind;
      if ((kind === 'turn_ended' || kind === 'compacted') && bus.session_id === ctx.sessionId()) load();
    }
  };
}

window.SvContextBar = {
  create: create
};
})();
