// The bundle's own index page: one workbench in the page itself. The server is this page's
// origin; the token is the "t" parameter of the address the application opened, sent with every
// request as a bearer header (the server's cookie is HttpOnly: no script reads it).
(function() {
'use strict';

function tokenOfAddress() {
  var m = /[?&]t=([^&#]*)/.exec(window.location.search || '');
  if (!m) return '';
  try {
    return decodeURIComponent(m[1]);
  } catch (e) {
    return m[1];
  }
}

function boot() {
  var host = document.getElementById('sv-root');
  if (!host || window.SvStandalone) return;
  var theme = document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
  window.SvStandalone =
      window.SvApp.mount(host, {server: '', token: tokenOfAddress(), theme: theme, standalone: true});
}

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', boot);
else
  boot();
})();
