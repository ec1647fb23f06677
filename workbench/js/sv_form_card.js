// The form card (`submit_form` / `dismiss_form`): a model's business form of header fields and
// detail tables, edited in place and submitted, sent back with a message, or cancelled.
//
// What goes back is what the user saw: a field or cell the user did not touch goes back as the
// model gave it (null stays null) and is not listed in `changed`. A value its input cannot hold as
// given (a number with blanks or a sign before it, a date no calendar has, a line break in a
// one-line text, a direction override or an invisible character in any text) is not put in it:
// the model's text is shown beside the empty input, drawn by the page's rule, which counts
// as empty (a required one is asked for) and goes back as the input holds it, listed in
// `changed`. A cascaded select column offers in each row the group its followed column names
// there, and a change of the followed value takes a choice the new group lacks away. Tables add
// rows when the card allows it (up to max_rows), keep min_rows on removal, total their row_sum
// column in the footer and give each group_by group a header with its subtotal. A submit with a
// required field or cell empty is held back with the missing ones named. Several sections are
// shown as the card's nav says: all at once (scroll), one after the other with ‹ › (pager: a page
// is left forward only once its required entries are filled) or as tabs. A card drawn again once
// resolved shows what went back (the submitted fields, rows and the explanation of a card sent
// back), read-only.
(function() {
'use strict';

var D = window.SvDom;
var MAX_ROWS = 50;                             // the most detail rows a card carries
var TEXTS = ['text', 'textarea', 'readonly'];  // the types whose input holds any value as text

var empty = function(
    v) { return v === null || v === undefined || (typeof v === 'string' && v.trim() === ''); };
var given = function(v) { return v === undefined ? null : v; };

// A select's choices: an empty one first, the options, and the given value when they lack it (the
// model's value is never dropped for want of a choice).
function fillChoices(select, options, value) {
  D.clear(select);
  var list = [''].concat(options || []);
  var text = value === null || value === undefined ? '' : String(value);
  if (list.indexOf(text) < 0) list.push(text);
  var V = window.SvVisible;
  var turned = false;
  list.forEach(function(o) {
    var opt = D.el('option', null, o === '' ? '请选择' : window.visibleText(o));
    opt.value = o;
    // A choice with right-to-left letters is drawn as it is sent, in the list and once chosen.
    if (V.holdsRtl(o)) {
      V.leftToRight(opt);
      turned = true;
    }
    select.appendChild(opt);
  });
  if (turned) {
    V.leftToRight(select);
    select.title = V.RTL_NOTE;
  }
  select.value = text;
}

// True for YYYY-MM-DD naming a day some calendar has (2026-02-31 has none).
function calendarDay(text) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  var d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return Number(m[1]) >= 1000 && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

// f: a field, or a column with the cell's value as `value`; choices: a cascaded cell's group.
// The input's `held` is false when it could not take the model's value as given: it is then left
// empty (the browser's own check of a number, a date or a one-line text refuses the text, or the
// text holds a character the page draws as its code, which an input would draw otherwise).
function fieldInput(f, choices) {
  var value = f.value === undefined || f.value === null ? '' : f.value;
  var input;
  var held = true;
  if (f.type === 'textarea') {
    input = D.el('textarea', 'sv-input');
    input.value = D.jsonText(value);
    // A text that would be drawn otherwise than it reads (a direction override, an invisible
    // character, a line separator) is shown beside, by the page's rule, never in the input.
    held = window.visibleText(input.value, {lines: true}) === input.value;
    if (!held) input.value = '';
  } else if (f.type === 'select') {
    input = D.el('select', 'sv-input');
    fillChoices(input, choices || f.options, value);
  } else if (f.type === 'switch') {
    input = D.el('input', null, null, {type: 'checkbox'});
    input.checked = value === true;
    held = value === '' || typeof value === 'boolean';
  } else if (f.type === 'date') {
    // A date is typed as the application reads it: the browser's date input draws an empty one
    // as a faded date in the locale's order, which reads as filled, and its picker holds the pointer.
    input = D.el(
        'input', 'sv-input', null,
        {type: 'text', placeholder: f.placeholder || 'YYYY-MM-DD', inputmode: 'numeric'});
    input.maxLength = 10;
    var day = D.jsonText(value);
    held = day === '' || calendarDay(day);
    input.value = held ? day : '';
  } else {
    var type = f.type === 'number' || f.type === 'money' ? 'number' : 'text';
    input = D.el('input', 'sv-input', null, {type: type, placeholder: f.placeholder || null});
    var text = D.jsonText(value);
    input.value = text;
    held = input.value === text && window.visibleText(text) === text;
    if (!held) input.value = '';
    if (f.type === 'readonly') input.readOnly = true;
    if (f.max_len) input.maxLength = Number(f.max_len);
  }
  if (f.required) input.setAttribute('aria-required', 'true');
  // A text with right-to-left letters would be reordered by the input (`6222 א 1234 5678 א` read
  // `6222 א 5678 1234 א`): drawn left to right character after character, as it is sent.
  if (held && (f.type === 'textarea' || input.type === 'text') && window.SvVisible.holdsRtl(input.value)) {
    window.SvVisible.leftToRight(input);
    input.title = window.SvVisible.RTL_NOTE;
  }
  input.held = held;
  return input;
}

// A field's or column's label, drawn by the page's rule (the model wrote it), and its star.
function labelSpan(tag, cls, f) {
  var node = D.el(tag, cls);
  node.appendChild(window.visibleSpan(f.label || f.key));
  if (f.required) node.appendChild(document.createTextNode(' *'));
  return node;
}

// What stands beside an input that could not take the model's value: that value, in full.
function givenNote(f, input) {
  var note = D.el('div', 'sv-form-given', '模型给出的值「');
  note.appendChild(window.visibleSpan(D.jsonText(f.value), {lines: f.type === 'textarea'}));
  note.appendChild(
      document.createTextNode('」' + (f.type === 'readonly' ? '' : '无法照原样填入此框，请核对后填写')));
  input.setAttribute('aria-invalid', 'true');
  return note;
}

function readField(f, input) {
  if (f.type === 'switch') return input.checked;
  if (f.type === 'number' || f.type === 'money') return input.value === '' ? null : Number(input.value);
  return input.value;
}

// A date typed as the application cannot read it (another order, full-width digits, blanks, a day
// the month lacks): the box is free text, so what leaves it is checked here.
function misdated(e) { return e.spec.type === 'date' && e.input.value !== '' && !calendarDay(e.input.value); }

// One editable value: `value()` is the model's own while the input reads as it did at first. A
// switch always reads as shown: on or off is an answer either way. An input that could not take
// the model's value reads as it stands, and what goes back differs from the model's value; a
// read-only one, which the user cannot fill, keeps the model's value shown beside it.
function entry(spec, input, original) {
  var initial = readField(spec, input);
  var kept = input.held || spec.type === 'readonly';
  return {
    spec: spec,
    input: input,
    changed: function() { return !kept || readField(spec, input) !== initial; },
    value: function() {
      var now = readField(spec, input);
      // A text given a boolean or a number goes back as its input shows it, as text.
      var asText = typeof original !== 'string' && TEXTS.indexOf(spec.type) >= 0;
      return kept && now === initial && spec.type !== 'switch' && !(asText && !empty(original)) ?
          given(original) :
          now;
    }
  };
}

function amountText(sum, type) {
  return type === 'money' ? sum.toFixed(2) : String(Math.round(sum * 1e6) / 1e6);
}

// A detail table. result(): {rows, changed: ["<row>.<column key>"], removed_rows} with the rows'
// original positions (added rows continue the numbering); missing(): the required cells left
// empty, as {input, text}.
function tableView(table, index) {
  var columns = table.columns || [];
  var element = D.el('div', 'sv-form-tablebox');
  var t = D.el('table', 'sv-form-table');
  var head = D.el('tr');
  columns.forEach(function(
      c) { head.appendChild(labelSpan('th', null, c)); });
  head.appendChild(D.el('th'));
  t.appendChild(head);
  var body = D.el('tbody');
  t.appendChild(body);
  element.appendChild(t);
  var keyAt = function(k) { return columns.map(function(c) { return c.key; }).indexOf(k); };
  var sumAt = table.row_sum ? keyAt(table.row_sum) : -1;
  var groupAt = table.group_by ? keyAt(table.group_by) : -1;
  var minRows = Number(table.min_rows) || 0;
  var maxRows = Math.min(Number(table.max_rows) || MAX_ROWS, MAX_ROWS);
  var rows = [];
  var nextAt = 0;
  var live = function() { return rows.filter(function(r) { return !r.removed; }); };
  var footer = sumAt >= 0 ? D.el('tr', 'sv-form-total') : null;
  var add = null;

  // The choices of a cascaded column in a row: the group its followed cell names.
  var followed =
      columns.map(function(c) { return c.options_follow && c.options_map ? keyAt(c.options_follow) : -1; });
  var group = function(c, cells, ci) {
    var v = cells[followed[ci]];
    var name = typeof v === 'string' ? v.trim() : '';
    return (c.options_map && c.options_map[name]) || [];
  };

  function addRow(cells, added) {
    var at = nextAt++;
    var tr = D.el('tr', null, null, {'data-row': String(at)});
    var row = {at: at, tr: tr, removed: false, added: added};
    row.cells = columns.map(function(c, ci) {
      var cell = cells ? cells[ci] : null;
      var input = fieldInput(
          Object.assign({}, c, {value: cell}), followed[ci] >= 0 ? group(c, cells || [], ci) : null);
      input.setAttribute('data-cell', c.key);
      var td = D.el('td');
      td.appendChild(input);
      if (!input.held) td.appendChild(givenNote(Object.assign({}, c, {value: cell}), input));
      tr.appendChild(td);
      return entry(c, input, cell);
    });
    row.cells.forEach(function(e, ci) {
      e.input.addEventListener('change', function() {
        columns.forEach(function(c, di) {
          if (followed[di] !== ci) return;
          var cascaded = row.cells[di].input;
          var choices = group(c, row.cells.map(function(x) { return readField(x.spec, x.input); }), di);
          fillChoices(cascaded, choices, choices.indexOf(cascaded.value) >= 0 ? cascaded.value : '');
        });
        draw();
      });
      // Typing in the grouping column regroups once the cell is left, not under the caret.
      e.input.addEventListener('input', function() {
        if (ci !== groupAt) draw();
      });
    });
    row.remove = D.el('button', 'sv-btn', '删除', {type: 'button', 'data-remove-row': String(at)});
    row.remove.addEventListener('click', function() {
      if (live().length <= minRows) return;
      row.removed = true;
      tr.remove();
      draw();
    });
    var td = D.el('td');
    td.appendChild(row.remove);
    tr.appendChild(td);
    rows.push(row);
    return row;
  }

  var sumOf = function(list) {
    return list.reduce(function(s, r) {
      var v = readField(columns[sumAt], r.cells[sumAt].input);
      return typeof v === 'number' && isFinite(v) ? s + v : s;
    }, 0);
  };

  if (footer) {
    columns.forEach(function(
        c, ci) { footer.appendChild(D.el('td', null, ci === 0 && ci !== sumAt ? '合计' : '')); });
    footer.appendChild(D.el('td'));
  }
  var headers = {};  // group name -> its header row

  // Rows in their groups (groups in the order they first appear), then the total. Rows are moved
  // only when the order changes, so an input being typed in keeps its focus.
  function draw() {
    var shown = live();
    var order = [];
    if (groupAt >= 0) {
      var names = [];
      var members = {};
      shown.forEach(function(r) {
        var name = String(readField(columns[groupAt], r.cells[groupAt].input) || '');
        if (!members[name]) {
          members[name] = [];
          names.push(name);
        }
        members[name].push(r);
      });
      names.forEach(function(name) {
        var h = headers[name];
        if (!h) {
          h = headers[name] = D.el('tr', 'sv-form-group', null, {'data-group': name});
          h.appendChild(D.el('td', null, null, {colspan: String(columns.length + 1)}));
        }
        var text = (name || '（未分组）') + '（' + members[name].length + ' 行）';
        if (sumAt >= 0) text += '小计 ' + amountText(sumOf(members[name]), columns[sumAt].type);
        h.firstChild.textContent = text;
        order.push(h);
        members[name].forEach(function(r) { order.push(r.tr); });
      });
    } else {
      order = shown.map(function(r) { return r.tr; });
    }
    if (footer) {
      var total = amountText(sumOf(shown), columns[sumAt].type);
      footer.children[sumAt].textContent = total;
      footer.setAttribute('data-total', total);
      order.push(footer);
    }
    var now = Array.prototype.slice.call(body.children);
    if (now.length !== order.length || order.some(function(n, i) { return n !== now[i]; })) {
      D.clear(body);
      order.forEach(function(n) { body.appendChild(n); });
    }
    rows.forEach(function(r) { r.remove.disabled = shown.length <= minRows; });
    if (add) add.disabled = shown.length >= maxRows;
  }

  (table.rows || []).forEach(function(cells) { addRow(cells, false); });
  if (table.allow_add_rows) {
    add =
        D.el('button', 'sv-btn', '添加行', {type: 'button', 'data-add-row': table.key || String(index + 1)});
    add.addEventListener('click', function() {
      if (live().length >= maxRows) return;
      addRow(null, true);
      draw();
    });
    element.appendChild(add);
  }
  draw();

  return {
    element: element,
    key: table.key || 'table_' + (index + 1),
    result: function() {
      var out = {rows: [], changed: [], removed_rows: []};
      rows.forEach(function(r) {
        if (r.removed) {
          if (!r.added) out.removed_rows.push(r.at);
          return;
        }
        out.rows.push(r.cells.map(function(e) {
          if (e.changed()) out.changed.push(r.at + '.' + e.spec.key);
          return e.value();
        }));
      });
      return out;
    },
    missing: function() {
      var out = [];
      // Rows are counted as shown: in their groups when the table has them.
      var shownRows =
          Array.prototype.filter.call(body.children, function(tr) { return tr.hasAttribute('data-row'); });
      live().forEach(function(r) {
        var n = shownRows.indexOf(r.tr);
        r.cells.forEach(function(e) {
          var where = '第 ' + (n + 1) + ' 行「' + (e.spec.label || e.spec.key) + '」';
          if (e.spec.required && empty(e.value()))
            out.push({input: e.input, text: where});
          else if (misdated(e))
            out.push({input: e.input, text: where, date: true});
        });
      });
      return out;
    }
  };
}

// The card as it went back: each field holds its submitted value and each table its submitted rows
// (rows the user added included, removed ones gone). result: the form's result object, whose
// `values` carry the fields by key and the rows as `detail_rows` (one table) or under
// `detail[<table key>].rows`.
function asSubmitted(spec, result) {
  var values = (result && result.values) || {};
  var sections = spec.sections || [];
  var tableCount = sections.filter(function(s) { return s.table && s.table.columns; }).length;
  var at = 0;
  return Object.assign({}, spec, {
    sections: sections.map(function(section) {
      var out = Object.assign({}, section, {
        fields: (section.fields || []).map(function(f) {
          return Object.prototype.hasOwnProperty.call(values, f.key) ?
              Object.assign({}, f, {value: values[f.key]}) :
              f;
        })
      });
      if (!(section.table && section.table.columns)) return out;
      var key = section.table.key || 'table_' + (at + 1);
      ++at;
      var sent = tableCount === 1 ? values.detail_rows : ((values.detail || {})[key] || {}).rows;
      if (Array.isArray(sent)) out.table = Object.assign({}, section.table, {rows: sent});
      return out;
    })
  });
}

// kit: {shell(key, cls, title), footer(card), action(row, label, decide, cls, onClick),
// send(card, cmd, params, doneText), sessionId()}.
// info: {request_id, form: {title, description, nav, sections: [{title, fields, table}]}, result:
// what came back, for a card drawn again once resolved}.
function build(kit, key, info) {
  var spec = info.result ? asSubmitted(info.form || {}, info.result) : info.form || {};
  // The model wrote the title, the description and the sections' titles: drawn by the rule.
  var card = kit.shell(key, 'sv-form', '');
  card.firstChild.appendChild(spec.title ? window.visibleSpan(spec.title) : document.createTextNode('请填写表单'));
  if (spec.description) card.appendChild(D.el('div', 'sv-card-note')).appendChild(window.visibleSpan(spec.description));
  var fields = [];
  var tables = [];
  var pages = [];  // per section: {box, fields, table}
  var sections = spec.sections || [];
  var nav = sections.length > 1 && (spec.nav === 'pager' || spec.nav === 'tabs') ? spec.nav : 'scroll';
  var strip = nav === 'tabs' ? D.el('div', 'sv-form-tabs', null, {role: 'tablist'}) : null;
  if (strip) card.appendChild(strip);
  sections.forEach(function(section, si) {
    var box = D.el('fieldset', 'sv-form-section', null, {'data-section': String(si)});
    var page = {box: box, fields: [], table: null};
    if (section.title) box.appendChild(D.el('legend')).appendChild(window.visibleSpan(section.title));
    (section.fields || []).forEach(function(f) {
      var row = D.el('label', 'sv-form-row');
      row.appendChild(labelSpan('span', 'sv-form-label', f));
      var input = fieldInput(f);
      input.setAttribute('data-field', f.key);
      row.appendChild(input);
      box.appendChild(row);
      if (!input.held) box.appendChild(givenNote(f, input));
      var e = entry(f, input, f.value);
      fields.push(e);
      page.fields.push(e);
    });
    if (section.table && section.table.columns) {
      page.table = tableView(section.table, tables.length);
      tables.push(page.table);
      box.appendChild(page.table.element);
    }
    if (strip) {
      var tab = D.el('button', 'sv-btn', section.title ? null : '第 ' + (si + 1) + ' 节',
                     {type: 'button', 'data-tab': String(si)});
      if (section.title) tab.appendChild(window.visibleSpan(section.title));
      tab.addEventListener('click', function() { show(si); });
      strip.appendChild(tab);
    }
    pages.push(page);
    card.appendChild(box);
  });

  var problem = D.el('div', 'sv-form-error', null, {role: 'alert'});
  var missingOf = function(page) {
    var out = [];
    page.fields.forEach(function(e) {
      var asked = e.spec.required && empty(e.value());
      if (asked || misdated(e)) out.push({input: e.input, text: e.spec.label || e.spec.key, date: !asked});
    });
    return page.table ? out.concat(page.table.missing()) : out;
  };
  // Marks what is missing on the pages given; true when nothing is.
  function complete(list) {
    card.querySelectorAll('.sv-invalid').forEach(function(n) { n.classList.remove('sv-invalid'); });
    var missing = [];
    var first = -1;
    list.forEach(function(pi) {
      var m = missingOf(pages[pi]);
      if (m.length && first < 0) first = pi;
      missing = missing.concat(m);
    });
    missing.forEach(function(m) { m.input.classList.add('sv-invalid'); });
    var names = function(date) {
      return missing.filter(function(m) { return !m.date === !date; }).map(function(m) { return m.text; });
    };
    var lines = [];
    if (names(false).length) lines.push('请先填写必填项：' + names(false).join('、'));
    if (names(true).length) lines.push('日期须按 YYYY-MM-DD 填写真实的日子：' + names(true).join('、'));
    problem.textContent = lines.join('；');
    if (first >= 0 && nav !== 'scroll') show(first);
    return !missing.length;
  }

  var current = 0;
  var pager = null;
  function show(at) {
    current = at;
    if (nav === 'scroll') return;
    pages.forEach(function(p, pi) { p.box.hidden = pi !== at; });
    if (strip) {
      strip.querySelectorAll('[data-tab]').forEach(function(b) {
        b.classList.toggle('sv-primary', Number(b.getAttribute('data-tab')) === at);
      });
    }
    if (pager) {
      pager.prev.disabled = at === 0;
      pager.next.disabled = at === pages.length - 1;
      pager.where.textContent = '第 ' + (at + 1) + ' / ' + pages.length + ' 节';
    }
  }
  if (nav === 'pager') {
    var bar = D.el('div', 'sv-form-pager');
    pager = {
      prev: D.el('button', 'sv-btn', '‹ 上一节', {type: 'button', 'data-page': 'prev'}),
      where: D.el('span', 'sv-form-where'),
      next: D.el('button', 'sv-btn', '下一节 ›', {type: 'button', 'data-page': 'next'})
    };
    pager.prev.addEventListener('click', function() {
      if (current > 0) show(current - 1);
    });
    // A card that no longer waits is only looked through.
    pager.next.addEventListener('click', function() {
      var done = card.classList.contains('sv-card-done');
      if (current < pages.length - 1 && (done || complete([current]))) show(current + 1);
    });
    bar.appendChild(pager.prev);
    bar.appendChild(pager.where);
    bar.appendChild(pager.next);
    card.appendChild(bar);
  }
  show(0);

  var rejectBox = D.el('textarea', 'sv-input sv-form-reject', null, {placeholder: '退回说明（可选）'});
  if (info.result && typeof info.result.message === 'string') rejectBox.value = info.result.message;
  card.appendChild(rejectBox);
  var row = kit.footer(card);
  // Under the buttons: a line that comes and goes above them would move them from under the
  // pointer between two clicks.
  card.insertBefore(problem, row.nextSibling);
  var payloadOf = function(outcome) {
    var values = {};
    var changed = [];
    fields.forEach(function(e) {
      values[e.spec.key] = e.value();
      if (e.changed()) changed.push(e.spec.key);
    });
    var removed = [];
    if (tables.length === 1) {
      var only = tables[0].result();
      values.detail_rows = only.rows;
      changed = changed.concat(only.changed);
      removed = only.removed_rows;
    } else if (tables.length > 1) {
      values.detail = {};
      tables.forEach(function(t) { values.detail[t.key] = t.result(); });
    }
    return {
      outcome: outcome,
      values: values,
      changed: changed,
      removed_rows: removed,
      remark: '',
      message: outcome === 'rejected' ? rejectBox.value.trim() : ''
    };
  };
  var submit = function(outcome, doneText) {
    kit.send(
        card, 'submit_form',
        {request_id: info.request_id, payload: payloadOf(outcome), session_id: kit.sessionId()}, doneText);
  };
  kit.action(row, '提交', 'submit', 'sv-primary', function() {
    if (complete(pages.map(function(p, pi) { return pi; }))) submit('submitted', '已提交');
  });
  // Sent back, the card needs no entry filled: the model is asked to correct it.
  kit.action(row, '退回', 'reject', '', function() {
    complete([]);
    submit('rejected', '已退回');
  });
  kit.action(row, '取消', 'dismiss', '', function() {
    kit.send(card, 'dismiss_form', {request_id: info.request_id, session_id: kit.sessionId()}, '已取消');
  });
  return card;
}

window.SvFormCard = {
  build: build
};
})();
