// The catch-up of channels after a reconnect: posts the node handed to a connection that was given
// up never arrived. Each channel keeps, across reconnects and restarts (local storage, per
// identity), the seq up to which none of its posts is missing; a catch-up pulls every channel once
// from there, a few side by side, page after page until the node has nothing newer, and says in the
// channel how many posts the node no longer keeps below what it answers. Seqs are decimal texts
// throughout, compared as BigInt: they can pass 2^53.
(function() {
'use strict';

// Channels pulled at the same time, and pages pulled for one channel in one catch-up at most.
var SIDE_BY_SIDE = 4;
var MAX_PAGES = 100;
var FILLED_KEY = 'vx.chn.filled.';
var GONE_KEY = 'vx.chn.gone.';

function storage(key, value) { return window.ImHelpers.storage(key, value); }

// A seq as a BigInt; null when it is no decimal seq.
function seqOf(v) {
  if (v === undefined || v === null) return null;
  var s = String(v).trim();
  if (!/^[0-9]{1,20}$/.test(s)) return null;
  return BigInt(s);
}

function filledKey(owner, id) { return FILLED_KEY + owner + '.' + id; }

// The seq up to which nothing of the channel is missing; null when none is kept.
function filled(owner, id) { return seqOf(storage(filledKey(owner, id))); }

function setFilled(owner, id, seq) { storage(filledKey(owner, id), seq.toString()); }

// A post of the channel stored as it came: the next one after what is filled moves the mark on.
function notePost(owner, id, seq) {
  if (!owner || !id) return;
  var at = filled(owner, id);
  var s = seqOf(seq);
  if (at === null || s === null) return;
  if (s === at + 1n) setFilled(owner, id, s);
}

// What the channel says of posts the node no longer keeps: a list of {from, to, count} (texts).
function gone(owner, id) {
  try {
    var list = JSON.parse(storage(GONE_KEY + owner + '.' + id) || '[]');
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

function noteGone(owner, id, from, to) {
  var list = gone(owner, id);
  var key = from.toString();
  if (list.some(function(g) { return g && g.from === key; })) return false;
  list.push({from: key, to: to.toString(), count: (to - from + 1n).toString()});
  storage(GONE_KEY + owner + '.' + id, JSON.stringify(list.slice(-20)));
  return true;
}

function goneText(count) { return '有 ' + count + ' 条较早的帖子节点已不再保存，无法补齐'; }

// Pulls one channel from its first missing post on. `d`: owner() (the identity), subscribe(id) (the
// subscription made again, as a priming makes it), since(id) (where to start when nothing is kept:
// a promise of a seq), backfill(id, sinceText) (the node's posts after it), store(id, posts) (stores
// them, skipping those stored) and told(id, text) (a gap said).
function pullChannel(d, id) {
  return Promise.resolve(d.subscribe(id)).then(function() { return pullFrom(d, id); });
}

function pullFrom(d, id) {
  var owner = d.owner();
  var kept = filled(owner, id);
  var start = kept !== null ? Promise.resolve(kept) : Promise.resolve(d.since(id)).then(function(s) {
    var v = seqOf(s);
    return v === null ? 0n : v;
  });
  return start.then(function(at) {
    var pages = 0;
    var step = function() {
      return Promise.resolve(d.backfill(id, at.toString())).then(function(msgs) {
        var got = Array.isArray(msgs) ? msgs : [];
        var first = null;
        var last = null;
        got.forEach(function(m) {
          var s = seqOf(m && m.seq);
          if (s === null || s <= at) return;
          if (first === null || s < first) first = s;
          if (last === null || s > last) last = s;
        });
        if (last === null) {
          setFilled(owner, id, at);
          return undefined;
        }
        return Promise.resolve(d.store(id, got)).then(function() {
          if (first > at + 1n && noteGone(owner, id, at + 1n, first - 1n))
            d.told(id, goneText((first - at - 1n).toString()));
          at = last;
          setFilled(owner, id, at);
          pages += 1;
          return pages < MAX_PAGES ? step() : undefined;
        });
      });
    };
    return step();
  });
}

// Pulls every channel of `ids` once, SIDE_BY_SIDE at a time; a channel that fails is left for the
// next catch-up (its mark stays where its last stored page put it).
function pullAll(d, ids) {
  var queue = ids.slice();
  var worker = function() {
    var id = queue.shift();
    if (id === undefined) return Promise.resolve();
    return pullChannel(d, id).catch(function() {}).then(worker);
  };
  var workers = [];
  for (var i = 0; i < Math.min(SIDE_BY_SIDE, queue.length); i++) workers.push(worker());
  return Promise.all(workers).then(function() {});
}

window.ChannelCatchUp = {
  pullAll: pullAll,
  notePost: notePost,
  gone: gone,
  goneText: goneText,
  seqOf: seqOf,
  SIDE_BY_SIDE: SIDE_BY_SIDE
};
})();
