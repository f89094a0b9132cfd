// The store of the landing page through to payment, the payment page and the
// client panel in headless Chromium against the real server.
// Environment: BASE_URL (the panel), SHOT_DIR (screenshots), CLIENT_ID,
// CHROMIUM (executable, default /usr/bin/chromium).
// Prints one line per case and closes with "N passed, M failed".
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = process.env.BASE_URL;
const SHOTS = process.env.SHOT_DIR;
const ORIGIN = new URL(BASE).origin;
const DESKTOP = { width: 1280, height: 860 };
const PHONE = { width: 390, height: 800 };
let addressSeq = 10;

async function newPage(browser, viewport, opts = {}) {
  const ip = '10.8.0.' + (addressSeq++);
  const ctx = await browser.newContext({ viewport, extraHTTPHeaders: { 'X-Real-IP': ip } });
  ctx.setDefaultTimeout(60000);  // a hang guard: a loaded machine is slow, never this slow
  await ctx.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === ORIGIN) return route.continue();
    return route.abort();
  });
  await ctx.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  const page = await ctx.newPage();
  page.__errors = [];
  page.on('pageerror', (e) => page.__errors.push(String(e)));
  if (opts.clock) {
    await page.clock.install({ time: new Date() });
    // The page's clock moves only when the test says so: on a slow machine real
    // time would otherwise move countdowns and polls between two checks.
    await page.clock.pauseAt(new Date(Date.now() + 1000));
  }
  return { ctx, page, ip };
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: false });
}

// Logs in through the API; the context keeps the cookie.
async function login(ctx, ip, usuario, senha) {
  const r = await ctx.request.post(BASE + '/login', { data: { usuario, senha }, headers: { 'X-Real-IP': ip } });
  assert.equal(r.status(), 200, await r.text());
}

async function statusBadge(page) {
  return page.locator('[data-sheet="pix"] .lp-sheet').innerText();
}

const cases = [];
function test(name, fn) { cases.push({ name, fn }); }

// ---------------------------------------------------------------- landing page
test('landing: plans, account sheet, 409, QR, pending at 6 min, confirmed by the administrator', async (browser) => {
  const { ctx, page, ip } = await newPage(browser, DESKTOP, { clock: true });
  await page.goto(BASE + '/');
  await page.locator('#planList .plan-row').first().waitFor();
  const rows = await page.locator('#planList .plan-row').allInnerTexts();
  assert.equal(rows.length, 2);
  assert.match(rows.join('|'), /R\$19,90/);
  assert.match(rows.join('|'), /R\$20(?!,)/);
  assert.match(rows.join('|'), /Anual <b>Top<\/b>/, 'markup in a plan name shows as text');
  assert.equal(await page.locator('#planList b').count(), 0);
  const det = await page.locator('#planDetail').innerText();
  assert.match(det, /Popular/);
  assert.match(det, /por 30 dias/);
  assert.match(det, /Protocolos incluídos:/);
  assert.match(det, /SSH, UDP disponíveis sem custo extra neste plano\./);
  const pk = await page.locator('#pacoteGrid').innerText();
  assert.match(pk, /Pacote <i>100<\/i>/);
  assert.match(pk, /R\$ 49,90/);
  assert.match(pk, /1\.500 créditos/);
  await page.locator('#planos').scrollIntoViewIfNeeded();
  await shot(page, 'landing-desktop');

  await page.getByRole('button', { name: 'Começar Agora' }).last().click();
  const sheet = page.locator('[data-sheet="conta"] .lp-sheet');
  await sheet.waitFor();
  await sheet.getByRole('button', { name: 'Continuar para Pagamento →' }).click();
  assert.equal(await sheet.locator('.lp-err').innerText(), 'Informe seu nome e sobrenome completos.');
  await page.fill('#lpNome', 'João Silva');
  assert.equal(await page.locator('#lpNome + .lp-hint, #lpNome ~ .lp-hint').first().innerText(), '✓ Nome completo');
  const chips = await sheet.locator('.lp-field').first().locator('.lp-chip').allInnerTexts();
  assert.deepEqual(chips.slice(0, 2), ['joao_silva', 'joaosilva']);
  await page.locator('#lpUsuario').pressSequentially('Tinta Azul!');
  assert.equal(await page.inputValue('#lpUsuario'), 'tintaazul');
  await page.fill('#lpUsuario', '');
  await page.locator('#lpUsuario').pressSequentially('abc');
  assert.match(await sheet.locator('.lp-field').nth(1).locator('.lp-hint').innerText(), /3\/6.*faltam 3 caractere\(s\)/);
  await sheet.getByRole('button', { name: '@gmail.com' }).click();
  assert.equal(await page.inputValue('#lpEmail'), '@gmail.com');
  await page.fill('#lpEmail', 'joao.silva@exemplo.com');
  await page.fill('#lpSenha', 'Forte12345');
  await sheet.getByRole('button', { name: 'Continuar para Pagamento →' }).click();
  assert.equal(await sheet.locator('.lp-err').innerText(), 'O nome de usuário precisa ter pelo menos 6 caracteres.');
  // A login taken on the server: 409, the login field marked.
  await page.fill('#lpUsuario', 'cliente1');
  await sheet.getByRole('button', { name: 'Continuar para Pagamento →' }).click();
  await page.waitForFunction(() => document.querySelector('#lpUsuario').classList.contains('lp-bad'));
  assert.match(await sheet.locator('.lp-err').innerText(), /usu[aá]rio/i);
  await shot(page, 'landing-account-409');

  let orderId = null;
  page.on('response', async (r) => {
    if (r.url().endsWith('/api/public/comprar-plano') && r.status() === 201) orderId = (await r.json()).id;
  });
  await page.fill('#lpUsuario', 'joao_silva');
  await sheet.getByRole('button', { name: 'Continuar para Pagamento →' }).click();
  const pix = page.locator('[data-sheet="pix"] .lp-sheet');
  await pix.locator('.lp-qr img').waitFor();
  const text = await pix.innerText();
  assert.match(text, /R\$ 19,90/);
  assert.match(text, /Mensal · expira às \d\d:\d\d/);
  assert.match(text, /Aguardando pagamento/);
  const code = await pix.locator('.lp-code input').inputValue();
  assert.match(code, /^000201/);
  const box = await pix.locator('.lp-qr img').boundingBox();
  assert.equal(Math.round(box.width), 200);
  await shot(page, 'landing-qr-desktop');

  // Six minutes into a thirty-minute charge the order is still pending.
  await page.clock.fastForward('06:00');
  await page.clock.runFor(5000);
  assert.match(await statusBadge(page), /Aguardando pagamento/);
  assert.doesNotMatch(await statusBadge(page), /PIX Expirado/);

  // The administrator confirms the order by hand; the next poll shows it.
  const admin = await browser.newContext({ extraHTTPHeaders: { 'X-Real-IP': '10.8.1.1' } });
  await login(admin, '10.8.1.1', 'chefe1', 'Senha123!');
  const id = orderId;
  assert.ok(id, 'order id');
  const conf = await admin.request.post(BASE + '/api/financeiro/webhook/proprio', { data: { pedido_id: id }, headers: { 'X-Real-IP': '10.8.1.1' } });
  assert.equal(conf.status(), 200, await conf.text());
  await page.clock.runFor(5000);
  await page.waitForFunction(() => /Pagamento confirmado!/.test(document.body.innerText));
  assert.match(await statusBadge(page), /Sua conta já está ativa e pronta para uso\./);
  await shot(page, 'landing-paid');
  await admin.close();
  assert.deepEqual(page.__errors, []);
  await ctx.close();
});

test('landing (phone): package by e-mail, PIX Expirado only after the order expiry', async (browser) => {
  const { ctx, page } = await newPage(browser, PHONE, { clock: true });
  await page.goto(BASE + '/');
  await page.locator('#pacoteGrid .pk-card').first().waitFor();
  await page.getByRole('button', { name: 'Comprar Pacote' }).click();
  const sheet = page.locator('[data-sheet="email"] .lp-sheet');
  await sheet.getByRole('button', { name: 'Continuar para Pagamento →' }).click();
  assert.equal(await sheet.locator('.lp-err').innerText(), 'Por favor, informe seu e-mail.');
  await page.fill('#lpPacoteEmail', 'nada@x');
  await sheet.getByRole('button', { name: 'Continuar para Pagamento →' }).click();
  assert.equal(await sheet.locator('.lp-err').innerText(), 'E-mail inválido. Verifique e tente novamente.');
  let expira = null;
  page.on('response', async (r) => {
    if (r.url().endsWith('/api/public/comprar-pacote') && r.status() === 201) expira = (await r.json()).pix_expira_em;
  });
  await page.fill('#lpPacoteEmail', 'Revendedor@Exemplo.com ');
  await sheet.getByRole('button', { name: 'Continuar para Pagamento →' }).click();
  const pix = page.locator('[data-sheet="pix"] .lp-sheet');
  await pix.locator('.lp-code input').waitFor();
  assert.match(await pix.innerText(), /R\$ 49,90/);
  assert.match(await pix.innerText(), /1\.500 créditos/);
  await shot(page, 'landing-qr-phone');
  await page.clock.fastForward('06:00');
  await page.clock.runFor(5000);
  assert.match(await statusBadge(page), /Aguardando pagamento/);
  // Still pending just before the order's own expiry, expired after it.
  assert.ok(expira, 'the order carries its expiry');
  const left = new Date(expira).getTime() - (await page.evaluate(() => Date.now()));
  assert.ok(left > 60000, 'expiry ahead: ' + expira);
  await page.clock.fastForward(left - 30000);
  await page.clock.runFor(5000);
  assert.match(await statusBadge(page), /Aguardando pagamento/);
  await page.clock.fastForward(40000);
  await page.clock.runFor(5000);
  await page.waitForFunction(() => /PIX Expirado/.test(document.body.innerText));
  assert.match(await statusBadge(page), /Gere um novo código/);
  await shot(page, 'landing-expired-phone');
  assert.deepEqual(page.__errors, []);
  await ctx.close();
});

// ---------------------------------------------------------------- payment page
test('payment page: its script is a 404, nothing runs, no CSP violation', async (browser) => {
  for (const [vp, name] of [[DESKTOP, 'desktop'], [PHONE, 'phone']]) {
    const { ctx, page } = await newPage(browser, vp);
    const scripts = [];
    page.on('response', (r) => { if (r.url().includes('/js/')) scripts.push([new URL(r.url()).pathname, r.status()]); });
    const r = await page.goto(BASE + '/pagamento');
    assert.equal(r.status(), 200);
    await page.waitForLoadState('networkidle');
    assert.deepEqual(scripts, [['/js/payment.js', 404]]);
    assert.equal(await page.title(), 'Pagamento');
    await page.click('#btnCheck');
    await page.waitForTimeout(1100);
    assert.equal(await page.locator('#countdown').innerText(), '14:59');
    assert.equal(await page.locator('#waitText').innerText(), 'Aguardando pagamento...');
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.equal(await page.locator('.summary').isVisible(), name === 'desktop');
    await shot(page, 'pagamento-' + name);
    await ctx.close();
  }
});

test('fixture pages: payments.js and landingpage2.js run their controls', async (browser) => {
  const { ctx, page } = await newPage(browser, DESKTOP, { clock: true });
  const html = await (await ctx.request.get(BASE + '/pagamento')).text();
  await page.route(BASE + '/fixture-pagamento', (route) =>
    route.fulfill({ contentType: 'text/html', body: html.replace('/js/payment.js', '/js/payments.js') }));
  await page.goto(BASE + '/fixture-pagamento');
  await page.clock.runFor(2000);
  assert.equal(await page.locator('#countdown').innerText(), '14:57');
  await page.click('[data-plan="Ilimitado"]');
  assert.equal(await page.locator('#bdTotal').innerText(), 'R$ 39,00');
  assert.equal(await page.locator('#sumConns').innerText(), '10 simultâneas');
  await page.click('#btnCheck');
  await page.clock.runFor(1900);
  assert.equal(await page.locator('#waitText').innerText(), 'Aguardando pagamento... (verifique novamente)');
  await page.click('#btnCheck');
  await page.clock.runFor(1900);
  assert.ok(await page.locator('#done').isVisible());
  assert.match(await page.locator('#rcTx').innerText(), /^PIX-\d{8}$/);
  await page.clock.runFor(13 * 60 * 1000);
  const stopped = await page.locator('#countdown').innerText();
  await page.clock.runFor(60 * 1000);
  assert.equal(await page.locator('#countdown').innerText(), stopped, 'the countdown stops once paid');

  const lp2 = '<!DOCTYPE html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/css/landingpage2.css"></head><body>' +
    '<nav id="navbar"></nav><button class="ptab active" data-pane="pane-cliente">Cliente</button>' +
    '<button class="ptab" data-pane="pane-revenda">Revenda</button>' +
    '<div id="pane-cliente" class="active"></div><div id="pane-revenda"></div>' +
    '<div id="modal"><h3 id="modal-title"></h3><div id="modal-body"></div></div>' +
    '<input id="clients-slider" type="range" max="50" value="10"><input id="conns-slider" type="range" max="5" value="2">' +
    '<span id="conn-num"></span><span id="conns-per"></span><span id="credits-total"></span>' +
    '<script src="/js/landingStore.js"></script><script src="/js/landingpage2.js"></script></body></html>';
  await page.route(BASE + '/fixture-lp2', (route) => route.fulfill({ contentType: 'text/html', body: lp2 }));
  await page.goto(BASE + '/fixture-lp2');
  await page.locator('#planos-grid .pk-card').first().waitFor();
  assert.equal(await page.locator('#credits-total').innerText(), '20');
  const cards = await page.locator('#planos-grid').innerText();
  assert.match(cards, /Anual <b>Top<\/b>/);
  assert.match(cards, /30 dias · SSH \+ UDP/);
  await page.getByRole('button', { name: 'Ver Plano' }).first().click();
  assert.equal(await page.locator('#modal-title').innerText(), 'Plano Mensal');
  assert.ok(await page.locator('#modal').evaluate((m) => m.classList.contains('open')));
  await page.keyboard.press('Escape');
  assert.ok(!(await page.locator('#modal').evaluate((m) => m.classList.contains('open'))));
  await page.locator('#pacotes-grid .pk-card').first().waitFor({ state: 'attached' });
  assert.match(await page.locator('#pacotes-grid').textContent(), /Ver Pacote/);
  assert.deepEqual(page.__errors, []);
  await ctx.close();
});

// ---------------------------------------------------------------- client panel
test('client panel: real data, sessions, refresh, password sheet, expired session', async (browser) => {
  for (const [vp, name] of [[PHONE, 'phone'], [DESKTOP, 'desktop']]) {
    const { ctx, page, ip } = await newPage(browser, vp, { clock: true });
    await login(ctx, ip, 'cliente1', 'Senha123!');
    // Live sessions come from tunnels; the list the page reads is stood in here
    // (the API itself is covered with real tunnels elsewhere).
    let listed = 0;
    const sess = [{ id: 'S1', ip: '10.0.0.9', porta: '5555', protocolo: 'SSH', duracao_seg: 3700, dl_bytes: 1536, ul_bytes: 2147483648, conexoes_udp: 1 },
      { id: 'S1_udp', ip: '10.0.0.9', porta: '5555', protocolo: 'UDP', duracao_seg: 59, dl_bytes: 1536, ul_bytes: 2147483648, conexoes_udp: 1 }];
    await page.route('**/api/cliente/sessoes', (route) => {
      if (route.request().method() === 'GET') { listed++; return route.fulfill({ json: { sessoes: sess, total: sess.length } }); }
      return route.continue();
    });
    await page.goto(BASE + '/cliente');
    await page.waitForFunction(() => document.getElementById('loading').classList.contains('hidden'));
    assert.equal(await page.title(), 'Painel Cliente');
    assert.equal(await page.locator('#figDias').innerText(), '7');
    assert.ok(await page.locator('#figDias').evaluate((e) => e.classList.contains('warn')), '7 days warns');
    assert.equal(await page.locator('#heroBar').evaluate((e) => e.style.width), '23%');
    assert.equal(await page.locator('#heroStatus').innerText(), 'Ativo');
    assert.equal(await page.locator('#heroLogin').innerText(), 'cliente1');
    assert.equal(await page.locator('#heroPlano').innerText(), 'Plano Mensal');
    assert.deepEqual(await page.locator('#spProtos .chip').allInnerTexts(), ['SSH', 'UDP']);
    assert.equal(await page.locator('#spDown').innerText(), '50 Mbps');
    assert.equal(await page.locator('#spCon').innerText(), '3 disp.');
    assert.equal(await page.locator('#pfNome').textContent(), 'carla <script>x</script>');
    assert.equal(await page.locator('script:not([src])').count(), 0);
    await shot(page, 'cliente-inicio-' + name);

    await page.click('.tab[data-tab="plano"]');
    assert.equal(await page.locator('#prSSH').innerText(), 'Habilitado');
    assert.equal(await page.locator('#prV2').innerText(), 'Desabilitado');
    assert.equal(await page.locator('#prUDP').innerText(), 'Habilitado');
    assert.equal(await page.locator('#lmDias').innerText(), '30 dias');
    assert.equal(await page.locator('#asExpira').innerText().then((t) => /^\d\d\/\d\d\/\d{4}$/.test(t)), true);
    await shot(page, 'cliente-plano-' + name);

    // Sessions: the list, then the 30-s refresh.
    await page.click('.tab[data-tab="sessoes"]');
    await page.locator('#sessList .sess').first().waitFor();
    assert.equal(await page.locator('#sessCount').innerText(), '2 conexões ativas');
    const items = await page.locator('#sessList .sess').allTextContents();
    assert.match(items[0], /1h 1m/);
    assert.match(items[0], /↓ 2 KB {2}↑ 2\.0 GB/);
    assert.match(items[1], /0m/);
    await shot(page, 'cliente-sessoes-' + name);
    const before = listed;
    await page.clock.runFor(30000);
    // The refresh's request reaches the route a moment after the timer fires.
    for (const until = Date.now() + 60000; listed < before + 1 && Date.now() < until;) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(listed, before + 1, 'refreshed after 30 s');
    // Ending a session the server does not know: the failure is shown.
    await page.locator('#sessList .sess').first().click();
    assert.equal(await page.locator('#esTraf').textContent(), '↓ 2 KB  ↑ 2.0 GB');
    await page.click('#esConfirmar');
    await page.locator('.toast.error').waitFor();
    assert.equal(await page.locator('.toast.error').innerText(), 'Falha ao encerrar sessão: sessão não encontrada');
    // The ending that the server accepts removes the entry.
    await page.route('**/api/cliente/sessoes/S1', (route) => route.fulfill({ json: { status: 'encerrada' } }));
    await page.locator('#sessList .sess').first().click();
    await page.click('#esConfirmar');
    await page.locator('.toast.success').waitFor();
    assert.equal(await page.locator('#sessList .sess').count(), 1);
    assert.equal(await page.locator('#figOnline').innerText(), '1');
    await page.clock.runFor(3300);

    // Password sheet: the page's checks, then a wrong current password stays on the page.
    await page.click('.tab[data-tab="perfil"]');
    await page.click('[data-sheet="senha"]');
    await page.fill('#snAtual', 'x');
    await page.fill('#snNova', 'curta7!');
    await page.click('#snSalvar');
    assert.equal(await page.locator('#snErro').innerText(), 'Senha precisa de no mínimo 8 caracteres');
    await page.fill('#snNova', 'nova-senha-8');
    await page.fill('#snConf', 'outra-senha');
    await page.click('#snSalvar');
    assert.equal(await page.locator('#snErro').innerText(), 'As senhas não coincidem');
    await page.fill('#snAtual', 'errada-123');
    await page.fill('#snConf', 'nova-senha-8');
    await page.click('#snSalvar');
    await page.waitForFunction(() => document.getElementById('snErro').textContent === 'senha atual incorreta');
    assert.equal(new URL(page.url()).pathname, '/cliente');
    await shot(page, 'cliente-senha-' + name);
    await page.click('#sheet-senha [data-close]');

    // 8 days do not warn; a plan of 0 days draws an empty bar.
    if (name === 'phone') {
      const real = await (await ctx.request.get(BASE + '/api/cliente/dashboard', { headers: { 'X-Real-IP': ip } })).json();
      real.assinatura.dias_restantes = 8;
      real.plano.maximo_dias = 0;
      await page.route('**/api/cliente/dashboard', (route) => route.fulfill({ json: real }));
      await page.reload();
      await page.waitForFunction(() => document.getElementById('loading').classList.contains('hidden'));
      assert.equal(await page.locator('#figDias').innerText(), '8');
      assert.ok(!(await page.locator('#figDias').evaluate((e) => e.classList.contains('warn'))), '8 days do not warn');
      assert.equal(await page.locator('#heroBar').evaluate((e) => e.style.width), '0%');
      await page.unroute('**/api/cliente/dashboard');
    }

    // The web session ends elsewhere: the next call goes to /login.
    await ctx.request.post(BASE + '/logout', { headers: { 'X-Real-IP': ip } });
    await page.unroute('**/api/cliente/sessoes');
    await page.click('.tab[data-tab="sessoes"]');
    await page.waitForURL('**/login');
    assert.deepEqual(page.__errors, []);
    await ctx.close();
  }
});

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  let passed = 0, failed = 0;
  for (const c of cases) {
    const t0 = Date.now();
    try {
      await c.fn(browser);
      passed++;
      console.log('ok   ' + c.name + ' (' + (Date.now() - t0) + ' ms)');
    } catch (e) {
      failed++;
      console.log('FAIL ' + c.name + '\n     ' + (e && e.stack ? e.stack : e));
    }
  }
  await browser.close();
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed ? 1 : 0);
})();
