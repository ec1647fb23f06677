// The settings view. Sections: "model" (the current model and the providers: `list_models`,
// `set_model`, `list_providers`, `set_active_provider`, `get_model_config`, `set_model_config`,
// `test_model_config`, `list_provider_presets`, `delete_provider`), "account" (who is signed in, sign out), "appearance" (light or dark) and "about". A section
// named in the element's "setting-hide" list is not shown. API keys stay in password fields,
// are sent only when the user typed one, and are never shown back. A key the keyring could not
// give ("api_key_unread", the keyring's cause) is said as such in the list and the form, with
// what to do: it is not a missing key.
(function() {
'use strict';

var D = window.SvDom;
var SECTIONS = [['model', '模型与供应商'], ['account', '账号'], ['appearance', '外观'], ['about', '关于']];

// ctx: {request(cmd, params), onError(e), hidden: Set of section names, theme(), setTheme(t), logout()}.
function create(ctx) {
  var root = D.el('section', 'sv-settings');
  root.appendChild(D.el('h2', 'sv-h', '设置'));
  var boxes = {};
  SECTIONS.forEach(function(s) {
    if (ctx.hidden.has(s[0])) return;
    var box = D.el('div', 'sv-set-section', null, {'data-section': s[0]});
    box.appendChild(D.el('h3', 'sv-h3', s[1]));
    root.appendChild(box);
    boxes[s[0]] = box;
  });
  var msg = D.el('div', 'sv-set-msg', null, {'aria-live': 'polite'});
  root.appendChild(msg);

  // The list's and the form's words for a key the keyring could not give.
  var KEY_UNREAD_SHORT = 'API Key 读不出：请解锁或启动系统钥匙串';
  function keyUnreadText(cause) {
    return 'API Key 现在读不出（' + cause +
        '）：请解锁或启动系统钥匙串后重新打开；留空保存不会改动已存的 Key';
  }
  function keyUnread(p) { return p && typeof p.api_key_unread === 'string' ? p.api_key_unread : null; }
  // The provider list as last drawn, by id: the form takes from it whether a key is set.
  var listedById = {};

  // The line answers what the user did, perhaps far down the view: it is brought into sight.
  function say(text, bad) {
    msg.textContent = text;
    msg.classList.toggle('sv-bad', !!bad);
    if (text) D.reveal(msg);
  }
  function fail(e) { say(D.errorText(e), true); }

  // ---- model ----
  var modelBox = boxes.model;
  var current = modelBox ? D.el('div', 'sv-set-current') : null;
  var pick = modelBox ? D.el('select', 'sv-input', null, {'data-role': 'model-pick'}) : null;
  var providers = modelBox ? D.el('div', 'sv-providers') : null;
  var editor = modelBox ? D.el('div', 'sv-provider-edit', null, {hidden: true}) : null;
  if (modelBox) {
    var row = D.el('div', 'sv-form-row');
    row.appendChild(D.el('span', 'sv-form-label', '当前模型'));
    row.appendChild(pick);
    modelBox.appendChild(current);
    modelBox.appendChild(row);
    var head = D.el('div', 'sv-providers-head');
    head.appendChild(D.el('span', null, '供应商'));
    var addBtn = D.el('button', 'sv-btn', '新增供应商', {type: 'button', 'data-role': 'provider-new'});
    addBtn.addEventListener('click', function() { edit(null); });
    head.appendChild(addBtn);
    modelBox.appendChild(head);
    modelBox.appendChild(providers);
    modelBox.appendChild(editor);
    pick.addEventListener('change', function() {
      var opt = pick.options[pick.selectedIndex];
      if (!opt || !opt.value) return;
      var params = {model: opt.value};
      var provider = opt.getAttribute('data-provider');
      if (provider) params.provider_id = provider;
      ctx.request('set_model', params).then(function(d) {
        say((d && d.note) || '已切换');
        loadModels();
      }, fail);
    });
  }

  // Makes a provider the one in use; its current model answers the next turn.
  function use(id) {
    return ctx.request('set_active_provider', {id: id}).then(function(d) {
      say((d && d.note) || '已切换');
      return loadModels();
    }, fail);
  }

  // The picker: the models of every provider under its name, then what the model list adds (the
  // model the workbench started with, the offline demo model); the model in use is selected. An
  // option names its provider, so picking it also makes that provider the one in use.
  function drawPick(models, list) {
    D.clear(pick);
    var inUse = models.current;
    var listsInUse = models.current !== 'demo' && list.some(function(p) { return p.active; });
    var chosen = false;
    var offered = new Set();
    list.forEach(function(p) {
      var cands = p.candidates || [];
      if (!cands.length) return;
      var group = D.el('optgroup', null, null, {label: p.name || p.id});
      cands.forEach(function(c) {
        var o = D.el('option', null, c.label || c.model, {value: c.model, 'data-provider': p.id});
        if (listsInUse && !chosen && p.active && c.model === inUse) {
          o.selected = true;
          chosen = true;
        }
        offered.add(c.model);
        group.appendChild(o);
      });
      pick.appendChild(group);
    });
    (models.candidates || []).forEach(function(c) {
      var isCurrent = !chosen && c.model === inUse;
      if (offered.has(c.model) && !isCurrent) return;
      var o = D.el('option', null, c.label || c.model, {value: c.model});
      if (isCurrent) {
        o.selected = true;
        chosen = true;
      }
      pick.appendChild(o);
    });
  }

  function loadModels() {
    if (!modelBox) return Promise.resolve();
    var a = ctx.request('list_models', {});
    var b = ctx.request('list_providers', {});
    return Promise.all([a, b]).then(function(got) {
      var d = got[0] || {};
      var list = (got[1] && got[1].providers) || [];
      current.textContent = '当前：' + (d.current || '') + (d.provider ? '（' + d.provider + '）' : '');
      drawPick(d, list);
      D.clear(providers);
      listedById = {};
      list.forEach(function(p) {
        listedById[p.id] = p;
        var item = D.el('div', 'sv-provider' + (p.active ? ' sv-on' : ''), null, {'data-provider': p.id});
        item.appendChild(D.el('span', 'sv-provider-name', p.name || p.id));
        item.appendChild(D.el('span', 'sv-provider-url', p.base_url || ''));
        var unread = keyUnread(p);
        if (unread !== null)
          item.appendChild(D.el(
              'span', 'sv-badge sv-badge-bad', KEY_UNREAD_SHORT, {'data-role': 'key-unread', title: unread}));
        if (p.active) {
          item.appendChild(D.el('span', 'sv-badge', '使用中'));
        } else {
          var u = D.el('button', 'sv-btn', '设为当前', {type: 'button', 'data-role': 'provider-use'});
          u.addEventListener('click', function() { use(p.id); });
          item.appendChild(u);
        }
        var e = D.el('button', 'sv-btn', '编辑', {type: 'button', 'data-role': 'provider-edit'});
        e.addEventListener('click', function() { edit(p.id); });
        item.appendChild(e);
        if (!p.builtin) item.appendChild(removeButton(p));
        providers.appendChild(item);
      });
      if (!providers.firstChild)
        providers.appendChild(D.el('div', 'sv-empty-small', '尚未配置供应商，当前使用离线演示模型'));
      D.setAsideNote(providers, got[1] && got[1].setAside);
    }, fail);
  }

  // 删除 of a provider that is not built in: a second click confirms; the answer's words and the
  // provider in use after it are said, and the list is drawn again.
  function removeButton(p) {
    var b = D.el('button', 'sv-btn sv-danger', '删除', {type: 'button', 'data-role': 'provider-remove'});
    b.addEventListener('click', function() {
      if (!b.classList.contains('sv-confirm')) {
        b.classList.add('sv-confirm');
        b.textContent = '确认删除「' + (p.name || p.id) + '」？';
        return;
      }
      b.disabled = true;
      ctx.request('delete_provider', {id: p.id}).then(function(d) {
        d = d || {};
        return loadModels().then(function() {
          var now = d.active && listedById[d.active];
          say((d.note || '已删除') +
              (now ? '，当前使用「' + (now.name || now.id) + '」' : d.active === null ? '，当前使用离线演示模型' : ''));
        });
      }, function(e) {
        b.disabled = false;
        fail(e);
      });
    });
    return b;
  }

  // The starting points a new provider may be made from (`list_provider_presets`), asked once.
  var presetsAsked = null;
  function presets() {
    if (!presetsAsked)
      presetsAsked = ctx.request('list_provider_presets', {}).then(
          function(d) { return (d && d.presets) || []; }, function() {
            presetsAsked = null;
            return [];
          });
    return presetsAsked;
  }

  // A stored number as the user typed it: the temperature is kept in single precision, and its
  // widened value (0.20000000298023224) is shown by the shortest text that reads back to it.
  function typedNumber(value) {
    if (typeof value !== 'number' || !isFinite(value) || Math.fround(value) !== value) return value;
    for (var digits = 1; digits <= 9; digits++) {
      var text = Number(value.toPrecision(digits));
      if (Math.fround(text) === value) return text;
    }
    return value;
  }

  // Whether a number field holds what the browser could not read as a number.
  function unreadable(input) { return !!(input.validity && input.validity.badInput); }

  function field(form, key, label, type, value, placeholder) {
    var row = D.el('label', 'sv-form-row');
    row.appendChild(D.el('span', 'sv-form-label', label));
    var input = D.el('input', 'sv-input', null, {
      type: type,
      placeholder: placeholder || null,
      'data-field': key,
      autocomplete: type === 'password' ? 'off' : null
    });
    input.value = value === undefined || value === null ? '' : String(value);
    row.appendChild(input);
    form.appendChild(row);
    return input;
  }

  // The provider form; id null makes a new provider.
  function edit(id) {
    var ask = id ? ctx.request('get_model_config', {id: id}) : Promise.resolve({});
    return Promise.all([ask, id ? [] : presets()]).then(function(got) {
      var cfg = got[0] || {};
      var offered = got[1] || [];
      D.clear(editor);
      editor.hidden = false;
      editor.appendChild(D.el('h4', null, id ? '编辑供应商' : '新增供应商'));
      // A key the keyring could not give, a key that is set (the list says: a short key masks as
      // a lone "*" just as no key does), or none.
      var unread = keyUnread(cfg);
      var entry = id ? listedById[id] : null;
      var keySet = entry ? entry.configured_key === true : !!cfg.api_key_masked && cfg.api_key_masked !== '*';
      var keyHint = '';
      if (unread !== null)
        keyHint = '暂时读不出（留空保持不变）';
      else if (id)
        keyHint = keySet ? '已设置（留空保持不变）' : '未设置';
      // A new provider starts from a preset or from a blank form (a custom endpoint): picking one
      // fills the name, the address and the default model, offers its key page, and saves its
      // model list and its name as the provider's preset.
      var preset = null;
      var keyPage = D.el('div', 'sv-key-page', null, {'data-role': 'key-page', hidden: true});
      if (!id && offered.length) {
        var prow = D.el('label', 'sv-form-row');
        prow.appendChild(D.el('span', 'sv-form-label', '从预设开始'));
        var choose = D.el('select', 'sv-input', null, {'data-field': 'preset'});
        choose.appendChild(D.el('option', null, '自定义端点（空白表单）', {value: ''}));
        offered.forEach(function(pr) {
          if (pr.id === 'custom') return;
          choose.appendChild(D.el('option', null, pr.name + (pr.description ? ' — ' + pr.description : ''), {value: pr.id}));
        });
        prow.appendChild(choose);
        editor.appendChild(prow);
        choose.addEventListener('change', function() {
          preset = offered.filter(function(pr) { return pr.id === choose.value; })[0] || null;
          f.name.value = preset ? preset.name : '';
          f.base_url.value = preset ? preset.base_url : '';
          f.model.value = preset && preset.models.length ? preset.models[0].id : '';
          D.clear(keyPage);
          keyPage.hidden = !(preset && preset.api_key_url);
          if (!keyPage.hidden) {
            keyPage.appendChild(document.createTextNode('在这里获取 API Key：'));
            keyPage.appendChild(D.el('a', null, preset.api_key_url,
                                     {href: preset.api_key_url, target: '_blank', rel: 'noopener noreferrer'}));
          }
        });
      }
      var f = {
        name: field(editor, 'name', '名称', 'text', cfg.name),
        base_url: field(editor, 'base_url', 'Base URL', 'text', cfg.base_url, 'https://…/v1'),
        model: field(editor, 'model', '模型', 'text', cfg.model),
        key: field(editor, 'api_key', 'API Key', 'password', '', keyHint),
        timeout: field(editor, 'timeout_ms', '超时（毫秒）', 'number', cfg.timeout_ms),
        temperature: field(editor, 'temperature', '温度', 'number', typedNumber(cfg.temperature))
      };
      f.key.parentNode.insertAdjacentElement('afterend', keyPage);
      if (unread !== null)
        f.key.parentNode.insertAdjacentElement(
            'afterend', D.el('div', 'sv-key-unread', keyUnreadText(unread), {'data-role': 'key-unread'}));
      var result = D.el('div', 'sv-test-result');
      var actions = D.el('div', 'sv-card-actions');
      var test = D.el('button', 'sv-btn', '测试连接', {type: 'button', 'data-role': 'provider-test'});
      var save = D.el('button', 'sv-btn sv-primary', '保存', {type: 'button', 'data-role': 'provider-save'});
      var cancel = D.el('button', 'sv-btn', '取消', {type: 'button'});
      [test, save, cancel].forEach(function(b) { actions.appendChild(b); });
      editor.appendChild(actions);
      editor.appendChild(result);
      D.reveal(editor);

      // What the form can tell before anything is sent, named as the form labels it: the address
      // that must be filled, and the time-out as the service takes it (a negative number would
      // come back as the request decoder's English).
      function formProblem() {
        if (!f.base_url.value.trim()) return '请填写「Base URL」，如 https://api.example.com/v1';
        // What the browser could not read as a number ("12-3") leaves the field's value empty.
        if (f.timeout.value === '' && !unreadable(f.timeout)) return '';
        var n = Number(f.timeout.value);
        return Number.isInteger(n) && n >= 5000 && n <= 300000 ? '' : '超时时间需在 5000 – 300000 毫秒之间';
      }
      function common(params) {
        var key = f.key.value.trim();
        if (id) params.id = id;
        params.base_url = f.base_url.value.trim();
        if (f.model.value.trim()) params.model = f.model.value.trim();
        if (f.timeout.value !== '' && !isNaN(Number(f.timeout.value)))
          params.timeout_ms = Math.floor(Number(f.timeout.value));
        params.api_key_action = key || !id ? 'set' : 'keep';
        if (key) params.api_key_value = key;
        return params;
      }
      // A failure is drawn as the settings' other failures are; the line, below the buttons, is
      // brought into sight.
      function shown(text, bad) {
        result.textContent = text;
        result.classList.toggle('sv-bad', !!bad);
        D.reveal(result);
      }
      test.addEventListener('click', function() {
        var problem = formProblem();
        if (problem) {
          shown(problem, true);
          return;
        }
        shown('测试中…', false);
        ctx.request('test_model_config', common({}))
            .then(
                function(d) {
                  d = d || {};
                  if (d.ok)
                    shown('连接成功' + (d.latency_ms !== undefined ? '，耗时 ' + d.latency_ms + ' 毫秒' : ''), false);
                  else
                    shown('连接失败：' + (d.message || d.err_kind || ''), true);
                },
                function(e) { shown('连接失败：' + D.errorText(e), true); });
      });
      save.addEventListener('click', function() {
        var problem = formProblem();
        if (problem) {
          say(problem, true);
          return;
        }
        var params = common({});
        if (f.name.value.trim()) params.name = f.name.value.trim();
        if (f.temperature.value !== '' && !isNaN(Number(f.temperature.value)))
          params.temperature = Number(f.temperature.value);
        // A provider made from a preset names it and takes its key page and its models (the typed
        // model leads them). A model of the user's own is no preset's: a provider naming the preset
        // is given the preset's model list whenever the providers are read, which would replace it,
        // so such a provider keeps the list as its own and names no preset.
        if (!id && preset) {
          if (preset.api_key_url) params.api_key_url = preset.api_key_url;
          var fromPreset = preset.models.map(function(m) {
            return {id: m.id, enabled: true, input_types: m.input_types || [], reasoning_levels: m.reasoning_levels || []};
          });
          var ownModel = params.model && !fromPreset.some(function(m) { return m.id === params.model; });
          if (!ownModel) params.preset = preset.id;
          if (ownModel) fromPreset.unshift({id: params.model, enabled: true});
          if (fromPreset.length) params.models = fromPreset;
        }
        // An existing provider keeps its model list; the typed model leads it.
        if (id && Array.isArray(cfg.models) && cfg.models.length) {
          var models = cfg.models.slice();
          if (params.model && !models.some(function(m) { return m.id === params.model; }))
            models.unshift({id: params.model, enabled: true});
          params.models = models;
        }
        var listed = id && Array.isArray(cfg.models) && cfg.models.some(function(m) { return m.id === params.model; });
        ctx.request('set_model_config', params).then(function(d) {
          d = d || {};
          // The provider keeps its default model while that stays in its list and enabled: a
          // typed model it did not take is named, so the note does not claim it is in use.
          var text = d.note || '已保存';
          if (params.model && d.current && d.current !== params.model) {
            text += '；默认模型仍为「' + d.current + '」，' +
                (listed ? '「' + params.model + '」未设为默认' : '「' + params.model + '」已加入模型清单') +
                '，可在上方模型列表中切换';
          }
          say(text);
          editor.hidden = true;
          D.clear(editor);
          loadModels();
        }, fail);
      });
      cancel.addEventListener('click', function() {
        editor.hidden = true;
        D.clear(editor);
      });
    }, fail);
  }

  // ---- account ----
  var who = null;
  if (boxes.account) {
    who = D.el('div', 'sv-set-current');
    boxes.account.appendChild(who);
    var out = D.el('button', 'sv-btn', '退出登录', {type: 'button', 'data-role': 'logout'});
    out.addEventListener('click', function() { ctx.logout(); });
    boxes.account.appendChild(out);
  }

  function loadAccount() {
    if (!who) return Promise.resolve();
    return ctx.request('current_user', {}).then(function(d) {
      var u = d && d.user;
      who.textContent = u ? '已登录：' + (u.nickname || u.username) : '未登录';
    }, fail);
  }

  // ---- appearance ----
  if (boxes.appearance) {
    var theme = D.el('select', 'sv-input', null, {'data-role': 'theme'});
    [['dark', '深色'], ['light', '浅色']].forEach(function(
        t) { theme.appendChild(D.el('option', null, t[1], {value: t[0]})); });
    theme.value = ctx.theme();
    theme.addEventListener('change', function() { ctx.setTheme(theme.value); });
    boxes.appearance.appendChild(theme);
  }

  if (boxes.about)
    boxes.about.appendChild(D.el('p', 'sv-card-note', '智能体工作台：会话、工具审批、附件与模型设置。'));

  return {
    element: root,
    load: function() {
      say('');
      return Promise.all([loadModels(), loadAccount()]);
    }
  };
}

window.SvSettings = {
  create: create
};
})();
