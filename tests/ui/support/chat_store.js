'use strict';
// The chat store commands of the back end over plain lists, for page tests and benches.

// A chat store that keeps each conversation's messages in order and refuses duplicate ids.
function fakeStore() {
  const convs = {};
  const list = (conv) => convs[conv] || (convs[conv] = []);
  return {
    convs,
    handlers: {
      chat_open: () => {
        const out = {unread: {}, convos: {}};
        Object.keys(convs).forEach((c) => {
          const l = convs[c];
          out.convos[c] = {count: l.length, last: l[l.length - 1] || null};
        });
        return JSON.stringify(out);
      },
      chat_tail: (a) => JSON.stringify(list(a.conv).slice(-a.limit)),
      chat_before: (a) => JSON.stringify(list(a.conv).slice(Math.max(0, a.before - a.limit), a.before)),
      // The window around a message: `limit` rows from half of them before it.
      chat_around: (a) => {
        const idx = list(a.conv).findIndex((m) => m.id === a.id);
        if (idx < 0) return JSON.stringify({start: 0, msgs: []});
        const start = Math.max(0, idx - Math.floor(a.limit / 2));
        return JSON.stringify({start, msgs: list(a.conv).slice(start, start + a.limit)});
      },
      // The newest messages whose stored text holds the query (ASCII case aside), oldest first.
      chat_search: (a) => {
        const q = String(a.q || '').trim().replace(/%/g, '').toLowerCase();
        const hits = list(a.conv).filter((m) => !q || JSON.stringify(m).toLowerCase().includes(q));
        return JSON.stringify(hits.slice(-a.limit));
      },
      chat_append: (a) => {
        const m = JSON.parse(a.msg);
        if (list(a.conv).some((x) => x.id === m.id)) return false;
        list(a.conv).push(m);
        return true;
      },
      chat_append_many: (a) => {
        let n = 0;
        JSON.parse(a.data).forEach((m) => {
          if (list(a.conv).some((x) => x.id === m.id)) return;
          list(a.conv).push(m);
          n++;
        });
        return n;
      },
      chat_mark: (a) => {
        list(a.conv).forEach((m) => {
          if ((a.id && m.id === a.id) || (!a.id && String(m.gramId) === a.gramId)) {
            m.status = a.status;
            if (a.id && a.gramId !== '0') m.gramId = a.gramId;
          }
        });
        return true;
      },
      chat_unread_save: () => null,
      read_mark: () => null
    }
  };
}

module.exports = {fakeStore};
