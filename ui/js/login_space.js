// The log-in page's sky: the star field behind the card, drawn once at the start
// (`seedLoginSpace`).
(function() {
'use strict';

function $(id) { return document.getElementById(id); }

// The star field: four layers of small elements, each placed, sized and animated at random within
// its layer's ranges (lo + random × (hi − lo), drawn in the order written). Each layer is written as
// one piece of markup with its values drawn inline: a helper called for every value ran about a
// thousand times at each start, enough for the engine to compile it with its optimising tier,
// whose code and pools then stay mapped for the page's life.
function starsMarkup(count, sizeLo, sizeHi) {
  var html = '';
  for (var i = 0; i < count; i++) {
    var size = (sizeLo + Math.random() * (sizeHi - sizeLo)).toFixed(2);
    var low = (0.12 + Math.random() * 0.28).toFixed(2);
    html += '<i class="star" style="left:' + (Math.random() * 100).toFixed(2) +
        '%;top:' + (Math.random() * 100).toFixed(2) + '%;width:' + size + 'px;height:' + size +
        'px;--lo:' + low + ';--hi:' + (0.45 + Math.random() * 0.55).toFixed(2) +
        ';animation-duration:' + (2.2 + Math.random() * 4.5).toFixed(2) + 's;animation-delay:-' +
        (Math.random() * 6).toFixed(2) + 's"></i>';
  }
  return html;
}

function rushMarkup(count) {
  var html = '';
  for (var i = 0; i < count; i++) {
    var angle = Math.random() * 360 * Math.PI / 180;
    var dist = 32 + Math.random() * 58;
    var size = (1 + Math.random() * 2.2).toFixed(2);
    html += '<i class="rush" style="left:' + (71 + Math.random() * 8).toFixed(2) +
        '%;top:' + (41 + Math.random() * 8).toFixed(2) + '%;width:' + size + 'px;height:' + size +
        'px;--dx:' + (Math.cos(angle) * dist).toFixed(2) + 'vw;--dy:' + (Math.sin(angle) * dist).toFixed(2) +
        'vh;--sc:' + (1.4 + Math.random() * 2.8).toFixed(2) +
        ';animation-duration:' + (1.6 + Math.random() * 2.6).toFixed(2) +
        's;animation-delay:' + (Math.random() * 4.5).toFixed(2) + 's"></i>';
  }
  return html;
}

function shootersMarkup(count) {
  var html = '';
  for (var i = 0; i < count; i++) {
    html += '<i class="shooter" style="top:' + (8 + Math.random() * 72).toFixed(2) +
        '%;left:' + (-12 + Math.random() * 18).toFixed(2) +
        '%;--ang:' + (-18 + Math.random() * 36).toFixed(2) +
        'deg;animation-duration:' + (3.8 + Math.random() * 5.5).toFixed(2) +
        's;animation-delay:' + (Math.random() * 12).toFixed(2) + 's"></i>';
  }
  return html;
}

function seedLoginSpace() {
  [['space-stars-far', function() { return starsMarkup(52, 1, 1.6); }],
   ['space-stars-mid', function() { return starsMarkup(28, 1.6, 2.8); }],
   ['space-rush', function() { return rushMarkup(58); }],
   ['space-shooters', function() { return shootersMarkup(7); }]]
      .forEach(function(layer) {
        var el = $(layer[0]);
        if (el) el.insertAdjacentHTML('beforeend', layer[1]());
      });
}

window.seedLoginSpace = seedLoginSpace;
})();
