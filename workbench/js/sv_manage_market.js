// The market: every source's catalogue with its state (`list_market_entries`, read again from
// the sources by `refresh`), an entry installed (`install_market_entry`, with the values its
// installer asks for and, for a connector that needs a log-in, the log-in page opened in the
// browser), removed (`uninstall_market_entry`) and hidden or shown again
// (`set_market_entry_hidden`); sources added and removed (`add_market_source`,
// `remove_market_source`). Names and descriptions of entries are the sources' texts: shown as
// text; an entry's README as sanitised Markdown.
(function() {
'use strict';

var D = window.SvDom;
var TYPES = {skill: '技能', plugin: '插件', expert: '专家', team: '专家团', connector: '连接器'};
var STATES = {not_installed: '', installed: '已安装', updatable: '可更新'};


window.SvManage.define({
  id: 'market',
  icon: 'tray',
  title: '市场',
  build: function(kit) {
    var sources = kit.section(
        '市场来源', 'market-sources', [kit.button('添加来源', 'source-new', function() { sourceForm(); })]);
    var sourceEditor = D.el('div');
    sources.parentNode.appendChild(sourceEditor);
    var entries = kit.section(
        '条目', 'market-entries', [kit.button('刷新目录', 'market-refresh', function() { load(true); })]);
    var detail = D.el('div');
    entries.parentNode.appendChild(detail);
    var hidden = kit.section('已隐藏', 'market-hidden');
    var busy = {};                 // "type/name" -> true while installing
    var listAsked = kit.latest();  // only the answer to the latest listing is drawn

    var shownEntries = [];

    function key(e) { return e.type + '/' + e.name; }

    function drawEntries() { kit.fill(entries, shownEntries, entryRow, '目录为空'); }

    function install(e, inputs) {
      busy[key(e)] = true;
      drawEntries();
      kit.say('正在安装「' + (e.display_name || e.name) + '」…');
      // The entry shows the install's outcome as soon as it answers, before the list is read again.
      var done = function(state) {
        delete busy[key(e)];
        shownEntries.forEach(function(x) {
          if (state && key(x) === key(e)) x.state = state;
        });
        drawEntries();
      };
      return kit
          .request(
              'install_market_entry',
              // The digest of the entry as the step showed it: the back end installs nothing else.
              {market: e.market, entry_type: e.type, name: e.name, inputs: inputs || {}, expected_digest: e.digest})
          .then(
              function(r) {
                done('installed');
                kit.open(detail, null);
                var unmet = dependencyProblems(r);
                if (r && r.auth_pending) {
                  var url = kit.openUrl(r.authorization_url);
                  kit.say('已安装，需要登录：已在浏览器中打开登录页' + (url ? '（' + url + '）' : ''));
                } else if (unmet.length) {
                  kit.say('已安装「' + (e.display_name || e.name) + '」，但' + unmet.join('；'), 'warn');
                } else {
                  kit.say('已安装「' + (e.display_name || e.name) + '」');
                }
                return load(false);
              },
              function(err) {
                done();
                kit.fail(err);
                return load(false);
              });
    }

    // The connectors an expert depends on that its install did not bring: each with why.
    var DEPENDENCY_WORDS = {
      missing: '市场里没有这个连接器',
      gate: '它需要先在浏览器里登录，请在市场里单独安装它'
    };
    function dependencyProblems(r) {
      var refs = r && Array.isArray(r.refs) ? r.refs : [];
      return refs.filter(function(ref) { return ref && ref.result !== 'installed' && ref.result !== 'claimed'; })
          .map(function(ref) {
            var why = ref.reason || DEPENDENCY_WORDS[ref.result] || '没有装好';
            return '依赖的连接器「' + ref.name + '」没有装好：' + why;
          });
    }

    // Every install first shows what the entry will run on this computer (its connectors' commands,
    // environment and approval, its hooks), and installs only on 安装 there, inputs or none.
    function installForm(e) {
      var wanted = window.SvManage.inputsOf(e, shownEntries);
      var f = kit.form(
          window.SvManage.inputFields(wanted),
          [
            ['安装', 'entry-install-confirm', function(v) { install(e, v); }, 'sv-primary'],
            [
              '取消', 'cancel',
              function() {
                kit.open(detail, null);
                load(false);
              }
            ]
          ],
          window.SvManage.outsideTitle('安装「', e.display_name || e.name, '」'));
      var facts = D.el('div', 'sv-install-facts', null, {'data-role': 'install-facts'});
      facts.appendChild(D.el('div', 'sv-card-note', '安装后将在你的电脑上运行以下内容，请确认：'));
      facts.appendChild(window.SvManage.installFacts(e, shownEntries));
      f.element.insertBefore(facts, f.element.children[1] || null);
      kit.open(detail, f.element);
    }

    function showDetail(e) {
      var box = D.el('div', 'sv-provider-edit', null, {'data-detail': key(e)});
      box.appendChild(D.el('h4', null, (e.display_name || e.name) + ' ' + (e.version || '')));
      if (e.author) box.appendChild(D.el('div', 'sv-card-note', '作者：' + e.author));
      var readme = (e.payload && typeof e.payload.readme === 'string') ?
          e.payload.readme :
          (typeof e.readme === 'string' ? e.readme : '');
      var body = D.el('div', 'sv-md');
      if (readme)
        D.markdown(body, readme);
      else
        body.textContent = e.description || '';
      box.appendChild(body);
      box.appendChild(kit.button('关闭', 'cancel', function() { kit.open(detail, null); }));
      kit.open(detail, box);
    }

    function entryRow(e) {
      var k = key(e);
      var installed = e.state === 'installed' || e.state === 'updatable';
      return {
        key: k,
        title: (e.display_name || e.name) + (e.version ? ' ' + e.version : ''),
        sub: e.description || '',
        badges: [TYPES[e.type] || e.type, e.market, busy[k] ? '安装中…' : (STATES[e.state] || '')],
        actions: [
          kit.button('详情', 'entry-detail', function() { showDetail(e); }),
          !installed || e.state === 'updatable' ? kit.button(
                                                      installed ? '更新' : '安装', 'entry-install',
                                                      function(b) {
                                                        b.disabled = true;
                                                        installForm(e);
                                                      },
                                                      'sv-primary') :
                                                  null,
          installed ?
              kit.confirmButton(
                  '卸载', 'entry-uninstall',
                  function() {
                    kit.call('uninstall_market_entry', {entry_type: e.type, name: e.name}).then(function() {
                      kit.say('已卸载');
                      load(false);
                    });
                  }) :
              null,
          kit.button(
              '隐藏', 'entry-hide',
              function() {
                kit.call('set_market_entry_hidden', {entry_type: e.type, name: e.name, hide: true})
                    .then(function() { load(false); });
              })
        ]
      };
    }

    var SOURCE_ID_EMPTY = '请填写「标识」：以小写字母或数字开头，只用小写字母、数字、点、下划线和短横，最多 128 个字符';
    // The rule the service holds a source's id to, said in words when it is not met.
    var SOURCE_ID_RULE = /^[a-z0-9][a-z0-9._-]{0,127}$/;
    var SOURCE_ID_ODD = '「标识」只能以小写字母或数字开头，只用小写字母、数字、点、下划线和短横，最多 128 个字符';

    function sourceForm() {
      var f = kit.form(
          [{key: 'id', label: '标识'}, {key: 'url', label: '地址', placeholder: 'https://…/market.json'}],
          [
            [
              '添加', 'source-add',
              function(v) {
                var id = v.id.trim();
                var url = v.url.trim();
                var problem = !id                      ? SOURCE_ID_EMPTY :
                    !SOURCE_ID_RULE.test(id) ? SOURCE_ID_ODD :
                    !url                     ? '请填写「地址」，如 https://…/market.json' :
                                               '';
                if (problem) {
                  kit.say(problem, true);
                  return;
                }
                kit.call('add_market_source', {id: id, url: url}).then(function() {
                  kit.open(sourceEditor, null);
                  load(true);
                });
              },
              'sv-primary'
            ],
            ['取消', 'cancel', function() { kit.open(sourceEditor, null); }]
          ],
          '添加市场来源');
      kit.open(sourceEditor, f.element);
    }

    function sourceRow(m) {
      var problem = m.origin === 'error' || m.error;
      return {
        key: m.id,
        title: m.name || m.display_name || m.id,
        sub: [m.url, m.error, m.note].filter(Boolean).join(' · '),
        badges:
            [problem ? '获取失败' :
                       ({builtin: '内置', cache: '缓存', remote: '在线'}[m.origin] || m.origin || '')],
        actions:
            [m.origin === 'builtin' ?
                 null :
                 kit.confirmButton(
                     '移除', 'source-remove',
                     function() {
                       kit.call('remove_market_source', {id: m.id}).then(function() { load(false); });
                     })]
      };
    }

    function load(refresh) {
      var latest = listAsked();
      return kit.call('list_market_entries', refresh ? {refresh: true} : {}).then(function(d) {
        if (!latest()) return;
        d = d || {};
        kit.fill(sources, d.markets, sourceRow, '没有市场来源');
        shownEntries = d.entries || [];
        drawEntries();
        kit.fill(hidden, d.hidden, function(h) {
          var k = typeof h === 'string' ? h : key(h);
          var cut = k.indexOf('/');
          return {
            key: k,
            title: k,
            actions: [kit.button(
                '取消隐藏', 'entry-unhide',
                function() {
                  kit.call(
                         'set_market_entry_hidden',
                         {entry_type: k.slice(0, cut), name: k.slice(cut + 1), hide: false})
                      .then(function() { load(false); });
                })]
          };
        }, '没有隐藏的条目');
      });
    }

    return {load: function() { return load(false); }};
  }
});
})();
