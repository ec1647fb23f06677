'use strict';
// The channel Markdown renderer: what survives of text written by others.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

test('sanitiser and renderer', async (t) => {
  const page = await loadPage();
  const md = page.win.ChannelMd;
  const render = (text) => {
    const box = page.doc.createElement('div');
    box.innerHTML = md.render(text);
    return box;
  };
  const cases = [
    {
      name: 'page ids and click actions never come from a post',
      text:
          '<div id="conv" data-act="winClose"><span id="MY_ID" data-act="disconnect" class="x">hi</span></div>',
      check: (box) => {
        assert.equal(box.querySelector('[id]'), null);
        assert.equal(box.querySelector('[data-act]'), null);
        assert.equal(box.textContent, 'hi');
      }
    },
    {
      name: 'event handlers are dropped, also inside a removed element',
      text: '<div onclick="a()"><a href="javascript:alert(1)" onclick="b()" onmouseover="c()">link</a></div>',
      check: (box) => {
        const a = box.querySelector('a');
        assert.equal(a.textContent, 'link');
        assert.equal(a.hasAttribute('href'), false);
        assert.deepEqual(Array.from(a.attributes).map((x) => x.name), ['class']);
      }
    },
    {
      name: 'a script is removed and its text stays as text',
      text: '<script>window.pwned = 1</script>after',
      check: (box) => {
        assert.equal(box.querySelector('script'), null);
        assert.match(box.textContent, /window\.pwned = 1/);
      }
    },
    {
      name: 'javascript: image dropped, javascript: link as its bare text',
      text: '![x](javascript:alert(1)) [click](javascript:alert(1))',
      check: (box) => {
        assert.equal(box.querySelector('img'), null);
        assert.equal(box.querySelector('a'), null);
        assert.match(box.textContent, /click/);
      }
    },
    {
      name: 'web links open apart, without opener or referrer',
      text: '[site](https://example.org/a) [mail](mailto:a@b.c)',
      check: (box) => {
        const [web, mail] = box.querySelectorAll('a');
        assert.equal(web.getAttribute('target'), '_blank');
        assert.equal(web.getAttribute('rel'), 'noopener noreferrer');
        assert.equal(web.className, 'chn-md-a');
        assert.equal(mail.getAttribute('href'), 'mailto:a@b.c');
        assert.equal(mail.hasAttribute('target'), false);
      }
    },
    {
      name: 'a post cannot choose where its links open',
      text:
          '<a href="#top" target="other" rel="opener">a</a> <a href="https://x.org" target="_self" rel="opener">b</a>',
      check: (box) => {
        const [anchor, web] = box.querySelectorAll('a');
        assert.equal(anchor.hasAttribute('target'), false);
        assert.equal(anchor.hasAttribute('rel'), false);
        assert.equal(web.getAttribute('target'), '_blank');
        assert.equal(web.getAttribute('rel'), 'noopener noreferrer');
      }
    },
    {
      name: 'an anchor with a blank loses its target',
      text: '<a href="# x">k</a> <a href="#part-2">ok</a>',
      check: (box) => {
        const [bad, good] = box.querySelectorAll('a');
        assert.equal(bad.hasAttribute('href'), false);
        assert.equal(bad.textContent, 'k');
        assert.equal(good.getAttribute('href'), '#part-2');
      }
    },
    {
      name: 'style keeps only the allowed declarations; unsafe values go',
      text: '<span style="color:red;width:10px">a</span><span style="color:red">b</span>' +
          '<span style="width:url(https://x/y);display:block">c</span><span style="height:expression(alert(1))">d</span>',
      check: (box) => {
        const s = box.querySelectorAll('span');
        assert.equal(s[0].getAttribute('style'), 'width:10px');
        assert.equal(s[1].hasAttribute('style'), false);
        assert.equal(s[2].getAttribute('style'), 'display:block');
        assert.equal(s[3].hasAttribute('style'), false);
      }
    },
    {
      name: 'task list items are disabled checkboxes, ticked when done',
      text: '- [x] done\n- [ ] open',
      check: (box) => {
        const boxes = box.querySelectorAll('input');
        assert.equal(boxes.length, 2);
        boxes.forEach((b) => {
          assert.equal(b.getAttribute('type'), 'checkbox');
          assert.equal(b.hasAttribute('disabled'), true);
        });
        assert.equal(boxes[0].hasAttribute('checked'), true);
        assert.equal(boxes[1].hasAttribute('checked'), false);
      }
    },
    {
      name: 'a raw input is forced to a disabled checkbox',
      text: '<input type="text" value="x" name="password" onfocus="x()" autofocus>',
      check: (box) => {
        const i = box.querySelector('input');
        assert.deepEqual(Array.from(i.attributes).map((x) => x.name).sort(), ['disabled', 'type']);
        assert.equal(i.getAttribute('type'), 'checkbox');
      }
    },
    {
      name: 'centred inline PNG of 300 px becomes a centred figure',
      text: `<p align="center"><img src="${PNG}" width="300px" alt="cap"></p>`,
      check: (box) => {
        const fig = box.querySelector('figure');
        assert.equal(fig.className, 'chn-md-fig chn-md-fig--center');
        const img = fig.querySelector('img');
        assert.equal(img.getAttribute('width'), '300');
        assert.equal(img.getAttribute('style'), 'max-width:100%;width:min(100%,300px);height:auto');
        assert.equal(img.getAttribute('data-act'), 'zoom');
        assert.equal(fig.querySelector('figcaption').textContent, 'cap');
      }
    },
    {
      name: 'a width of six digits gives the plain style',
      text: `<p align="center"><img src="${PNG}" width="123456"></p>`,
      check: (box) => {
        const img = box.querySelector('img');
        assert.equal(img.hasAttribute('width'), false);
        assert.equal(img.getAttribute('style'), 'max-width:100%;height:auto');
        assert.equal(box.querySelector('figcaption'), null);
      }
    },
    {
      name: 'images of unsafe sources are removed, safe ones wrapped',
      text:
          '<img src="data:text/html;base64,AAAA"> <img src="https://x/a.png" onerror="x()"> ![m](https://x/b.png)',
      check: (box) => {
        const imgs = box.querySelectorAll('img');
        assert.equal(imgs.length, 2);
        imgs.forEach((img) => {
          assert.equal(img.closest('figure').classList.contains('chn-md-fig'), true);
          assert.equal(img.hasAttribute('onerror'), false);
          assert.equal(img.getAttribute('loading'), 'lazy');
        });
      }
    },
    {
      name: 'iframes, forms and svg go; their text stays',
      text:
          '<iframe srcdoc="<b>x</b>">f</iframe><form action="https://x"><button>go</button></form><svg><a xlink:href="javascript:1">s</a></svg>',
      check: (box) => {
        assert.equal(box.querySelector('iframe, form, button, svg'), null);
        assert.equal(
            Array.from(box.querySelectorAll('*')).some((el) => el.hasAttribute('xlink:href')), false);
        assert.match(box.textContent, /go/);
      }
    },
    {
      name: 'GitHub tables and code keep their classes',
      text: '| a | b |\n|---|---|\n| 1 | 2 |\n\n`x` and\n\n```\ncode\n```',
      check: (box) => {
        assert.equal(box.querySelector('table').className, 'chn-md-table');
        assert.equal(box.querySelector('p code').className, 'chn-md-code');
        assert.equal(box.querySelector('pre').className, 'chn-md-pre');
        assert.equal(box.querySelector('pre code').className, '');
      }
    },
    {
      name: 'single line breaks are kept',
      text: 'one\ntwo',
      check: (box) => assert.equal(box.querySelectorAll('br').length, 1)
    }
  ];
  for (const c of cases) await t.test(c.name, () => c.check(render(c.text)));

  await t.test('blank, null and non-text input', () => {
    assert.equal(md.render('  \n\t '), '');
    assert.equal(md.render(null), '');
    assert.equal(md.render(undefined), '');
    assert.match(md.render(42), /42/);
  });

  await t.test('safe image sources', () => {
    const table = [
      ['https://a.b/c.png', true], ['HTTPS://A.B/C', true], ['https://a.b/c d', false], ['https://a"b', false],
      [PNG, true], ['data:image/svg+xml;charset=utf-8;base64,AA', true], ['data:image/tiff;base64,AA', false],
      ['data:text/html,<b>', false], ['javascript:alert(1)', false], ['//evil.example/x.png', false]
    ];
    for (const [url, safe] of table) assert.equal(md.isSafeImgUrl(url), safe, url);
    assert.equal(md.mdImgHtml('alt', 'javascript:1', {}), '');
    assert.equal(md.mdImgHtml('<b>', 'javascript:1', {keepText: true}), '&lt;b&gt;');
  });

  await t.test('without the library: one escaped paragraph', () => {
    const saved = page.win.marked;
    page.win.marked = undefined;
    try {
      assert.equal(md.render('<b>a</b>\nb'), '<p class="chn-md-p">&lt;b&gt;a&lt;/b&gt;<br>b</p>');
    } finally {
      page.win.marked = saved;
    }
  });
});

// Images of peers and models load only over https from public hosts; a web image that may not
// load shows as a link, so showing a post makes no request to this machine or its network.
test('images of peers and models: https from public hosts only', async (t) => {
  const page = await loadPage();
  const md = page.win.ChannelMd;
  const box = (html) => {
    const el = page.doc.createElement('div');
    el.innerHTML = html;
    return el;
  };

  await t.test('image sources', () => {
    const table = [
      ['https://example.org/a.png', true],
      ['https://8.8.8.8/a.png', true],
      ['https://[2001:db8::1]/a.png', true],
      ['https://[64:ff9b::808:808]/a.png', true],
      ['https://localhost.example.org/a.png', true],
      ['http://example.org/a.png', false],
      ['HTTP://EXAMPLE.ORG/A.PNG', false],
      ['https://127.0.0.1/a.png', false],
      ['https://127.1:8443/a.png', false],
      ['https://2130706433/a.png', false],
      ['https://0x7f.1/a.png', false],
      ['https://10.1.2.3/a.png', false],
      ['https://172.16.0.1/a.png', false],
      ['https://192.168.1.1/a.png', false],
      ['https://100.64.0.1/a.png', false],
      ['https://169.254.169.254/a.png', false],
      ['https://0.0.0.0/a.png', false],
      ['https://[::1]/a.png', false],
      ['https://[::]/a.png', false],
      ['https://[::ffff:192.168.1.1]/a.png', false],
      ['https://[::7f00:1]/a.png', false],
      ['https://[64:ff9b::7f00:1]/a.png', false],
      ['https://[2002:c0a8:101::]/a.png', false],
      ['https://[fd00::1]/a.png', false],
      ['https://[fe80::1]/a.png', false],
      ['https://localhost/a.png', false],
      ['https://LOCALHOST./a.png', false],
      ['https://app.localhost/a.png', false],
      ['https://printer.local/a.png', false],
      ['https://user@127.0.0.1/a.png', false],
      ['https://a b/', false],
      [PNG, true],
    ];
    for (const [url, safe] of table) assert.equal(md.isSafeImgUrl(url), safe, url);
  });

  const rendered = [
    {
      name: 'Markdown image',
      text: '![cat](http://127.0.0.1:8080/cat.png)',
      href: 'http://127.0.0.1:8080/cat.png',
      label: 'cat'
    },
    {
      name: 'Markdown image over http',
      text: '![](http://example.org/a.png)',
      href: 'http://example.org/a.png',
      label: 'http://example.org/a.png'
    },
    {
      name: 'raw HTML image',
      text: '<p align="center"><img src="https://192.168.1.1/x.png" alt="router"></p>',
      href: 'https://192.168.1.1/x.png',
      label: 'router'
    },
    {
      name: 'raw image without alt, title as text',
      text: 'see <img src="https://localhost/x.png" title="t" onerror="x()">',
      href: 'https://localhost/x.png',
      label: 't'
    },
  ];
  for (const c of rendered) {
    await t.test(`${c.name} shows as a link`, () => {
      const el = box(md.render(c.text));
      assert.equal(el.querySelector('img'), null);
      const a = el.querySelector('a');
      assert.equal(a.getAttribute('href'), c.href);
      assert.equal(a.textContent, c.label);
      assert.equal(a.getAttribute('target'), '_blank');
      assert.equal(a.getAttribute('rel'), 'noopener noreferrer');
      assert.equal(a.className, 'chn-md-a');
      assert.equal(a.hasAttribute('onerror'), false);
    });
  }

  await t.test('an image inside a link leaves its text, not a second link', () => {
    const el = box(md.render('[![shot](http://10.0.0.2/s.png)](https://example.org/page)'));
    assert.equal(el.querySelector('img'), null);
    const links = el.querySelectorAll('a');
    assert.equal(links.length, 1);
    assert.equal(links[0].getAttribute('href'), 'https://example.org/page');
    assert.equal(links[0].textContent, 'shot');
  });

  await t.test('a public https image still loads', () => {
    const img = box(md.render('![ok](https://example.org/ok.png)')).querySelector('img');
    assert.equal(img.getAttribute('src'), 'https://example.org/ok.png');
  });

  await t.test('channel posts and model replies both go through the rule', () => {
    const text = 'hi ![x](https://127.0.0.1/x.png) ![y](https://example.org/y.png)';
    const post = box(page.win.ChannelView.renderMarkdown(text));
    const reply = box(page.win.Composer.bubbleMd({text}).html);
    for (const el of [post, reply]) {
      assert.deepEqual(
          Array.from(el.querySelectorAll('img')).map((i) => i.getAttribute('src')),
          ['https://example.org/y.png']);
      assert.equal(el.querySelector('a').getAttribute('href'), 'https://127.0.0.1/x.png');
    }
  });
});
