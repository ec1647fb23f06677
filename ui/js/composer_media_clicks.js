// `ComposerMediaClicks`: what a click on received media does: downloads a picture, a voice note
// or a video into its row (a large video is written to a file and played by the system's
// player), saves a file, opens a card's contact, a location on the map host (an exact host name
// from the stored settings, else OpenStreetMap) and a picture in the lightbox. composer_media.js,
// loaded after this one, lends it the records' drawing and the blob cache as it loads
// (`ComposerMediaClicks.bind`) and hands it the clicks.
(function() {
'use strict';

var DEFAULT_MAP_HOST = 'www.openstreetmap.org';
// How long a download waits for each answer of the back end before it gives up and says so: a
// part's fetch is bounded at the node, but the command may wait behind others before it runs.
var ANSWER_WAIT_MS = 30000;
// A large video's file is fetched part by part in one command: this much more for each part.
var PART_WAIT_MS = 12000;
var MAP_HOST_KEY = 'quorvel-map-host';
var HOST_RE =
    /^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*(:[0-9]{1,5})?$/;

// What composer_media.js lends: dataOf, downloadHtml, isLargeVideo, extOf, showPlay, showMedia,
// cached, fetchedThumb, homeOf, markLocal, node, isRef, inv, errText, toast and str.
var C = null;

function bind(lent) { C = lent; }

// `promise`, or a failure that says no answer came once `ms` have passed.
function answered(promise, ms) {
  return new Promise(function(resolve, reject) {
    var timer = setTimeout(function() {
      var e = new Error('应用在 ' + Math.round(ms / 1000) + ' 秒内没有应答，请稍后重试');
      e.timedOut = true;
      reject(e);
    }, ms);
    Promise.resolve(promise).then(
        function(v) {
          clearTimeout(timer);
          resolve(v);
        },
        function(e) {
          clearTimeout(timer);
          reject(e);
        });
  });
}

function restore(el, d) {
  el.removeAttribute('data-state');
  el.innerHTML = C.downloadHtml({name: d.name, size: d.size, dur: d.dur}, d.kind);
}

// The parts (joined by "|") of the media whose download runs. A conversation drawn again makes
// new rows for the same message: they show the download as running and take its outcome.
var downloading = new Set();

function markBusy(el) {
  el.setAttribute('data-state', 'busy');
  var label = el.querySelector('b');
  if (label) label.textContent = '下载中…';
}

// The rows that show the media `key` now: `el`, and those drawn since for the same message.
function rowsOf(el, key) {
  var rows = Array.from(document.querySelectorAll('.im-media')).filter(function(x) {
    return x !== el && x.getAttribute('data-state') === 'busy' && C.dataOf(x).parts.join('|') === key;
  });
  return [el].concat(rows);
}

// The data URIs of the parts, fetched one after another from the node.
function fetchParts(d) {
  var got = [];
  return d.parts
      .reduce(
          function(p, ref) {
            return p.then(function() {
              return answered(C.inv('blob_get', {reference: ref, homeNode: d.home}), ANSWER_WAIT_MS)
                  .then(function(u) {
                    if (typeof u !== 'string' || u.indexOf('data:') !== 0) throw new Error('缓存写入失败');
                    got.push(u);
                  });
            });
          },
          Promise.resolve())
      .then(function() { return got; });
}

// A click starts the download at once, also while the row's cache check (state "checking") has
// not been answered yet: that check leaves a row that a click made busy alone.
function download(el) {
  var state = el.getAttribute('data-state');
  if (state === 'busy' || state === 'shown' || state === 'play') return Promise.resolve();
  var d = C.dataOf(el);
  var key = d.parts.join('|');
  markBusy(el);
  downloading.add(key);
  var work;
  if (C.isLargeVideo(d)) {
    work = answered(
               C.inv('media_file', {references: d.parts, homeNode: d.home, ext: C.extOf(d.name, 'mp4')}),
               ANSWER_WAIT_MS + PART_WAIT_MS * d.parts.length)
               .then(function() { rowsOf(el, key).forEach(function(row) { C.showPlay(row, d); }); });
  } else {
    work = answered(C.cached(d.parts), ANSWER_WAIT_MS)
               .catch(function(e) {
                 // A cache that cannot be read is fetched anew; one that does not answer in time
                 // is no better for the fetch, which would wait its turn behind it.
                 if (e && e.timedOut) throw e;
                 return null;
               })
               .then(function(uris) { return uris || fetchParts(d); })
               .then(function(uris) {
                 var poster = d.kind === 'video' ?
                     answered(C.fetchedThumb(d), ANSWER_WAIT_MS).catch(function() { return ''; }) :
                     Promise.resolve('');
                 return poster.then(function(src) {
                   rowsOf(el, key).forEach(function(row) { C.showMedia(row, d, uris, src); });
                 });
               });
  }
  return work
      .catch(function(e) {
        rowsOf(el, key).forEach(function(row) { restore(row, d); });
        C.toast('下载失败：' + C.errText(e));
      })
      .then(function() { downloading.delete(key); });
}

function saveFile(el) {
  var parts = C.str(el.getAttribute('data-parts')).split(',').filter(C.isRef);
  var name = el.getAttribute('data-name') || '文件';
  return Promise
      .resolve(C.inv(
          'save_media',
          {references: parts, homeNode: C.homeOf(el.getAttribute('data-home')), filename: name}))
      .then(
          function(path) {
            C.markLocal(el);
            C.toast('已保存到 ' + path);
          },
          function(e) { C.toast('保存失败：' + C.errText(e)); });
}

function playVideo(el) {
  var d = C.dataOf(el);
  return Promise
      .resolve(C.inv('media_file', {references: d.parts, homeNode: d.home, ext: C.extOf(d.name, 'mp4')}))
      .then(function(path) { return C.inv('open_path', {path: path}); })
      .catch(function(e) { C.toast('播放失败：' + C.errText(e)); });
}

function mapHost() {
  var h = '';
  try {
    h = C.str(localStorage.getItem(MAP_HOST_KEY)).trim();
  } catch (e) {
    h = '';
  }
  return HOST_RE.test(h) ? h : DEFAULT_MAP_HOST;
}

function mapUrl(lat, lng) {
  return 'https://' + mapHost() + '/?mlat=' + lat + '&mlon=' + lng + '#map=16/' + lat + '/' + lng;
}

function openLocation(el) {
  var lat = Number(el.getAttribute('data-lat'));
  var lng = Number(el.getAttribute('data-lng'));
  if (!isFinite(lat) || !isFinite(lng) || el.getAttribute('data-lat') === '' ||
      el.getAttribute('data-lng') === '')
    return Promise.resolve();
  return Promise.resolve(C.inv('open_https', {url: mapUrl(lat, lng)}))
      .catch(function(e) { C.toast('打不开地图：' + C.errText(e)); });
}

function closeLightbox() {
  document.querySelectorAll('.im-lightbox').forEach(function(b) { b.remove(); });
}

function zoom(img) {
  if (!img.getAttribute('src') || img.closest('.im-lightbox')) return;
  var box = C.node('div', 'im-lightbox');
  var big = C.node('img');
  big.src = img.getAttribute('src');
  big.alt = img.alt || '';
  box.appendChild(big);
  document.body.appendChild(box);
}

// Answers whether the click was on received media (and was handled).
function mediaClick(ev) {
  var t = ev.target;
  if (!t || !t.closest) return false;
  if (t.closest('.im-lightbox')) {
    closeLightbox();
    return true;
  }
  var act = t.closest('[data-act]');
  var name = act ? act.getAttribute('data-act') : '';
  if (name === 'zoom' && (act.closest('.im-media') || act.classList.contains('chn-md-img'))) {
    zoom(act);
    return true;
  }
  if (name === 'fetch-media' && act.closest('.im-media')) {
    download(act.closest('.im-media'));
    return true;
  }
  if (name === 'play-video' && act.closest('.im-media')) {
    playVideo(act.closest('.im-media'));
    return true;
  }
  if (name === 'save-file' && act.classList.contains('im-file')) {
    saveFile(act);
    return true;
  }
  if (name === 'open-card' && act.classList.contains('im-card')) {
    var id = act.getAttribute('data-id');
    if (id && typeof window.selectContact === 'function') window.selectContact(id);
    return true;
  }
  if (name === 'open-location' && act.classList.contains('im-location')) {
    openLocation(act);
    return true;
  }
  return false;
}

window.ComposerMediaClicks = {
  bind: bind,
  isDownloading: function(key) { return downloading.has(key); },
  markBusy: markBusy,
  mediaClick: mediaClick,
  closeLightbox: closeLightbox
};
})();
