// The public pages in headless Chromium against the real server.
// Environment: BASE_URL (the panel), MAIL_DIR (the SMTP sink's captured
// mails), CHROMIUM (executable, default /usr/bin/chromium).
// Prints one line per case and closes with "N passed, M failed".
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = process.env.BASE_URL;
const MAIL_DIR = process.env.MAIL_DIR;
const ORIGIN = new URL(BASE).origin;
let addressSeq = 10;

// Every context counts as its own client address (the server trusts the
// loopback proxy in these tests), so the per-address limits of one case do
// not spill into the next.
async function newPage(browser, opts = {}) {
  const ctx = await browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 800 },
    extraHTTPHeaders: { 'X-Real-IP': '10.9.0.' + (addressSeq++) },
  });
  // A loaded CI machine can be slow to render; waits fail only past this.
  ctx.setDefaultTimeout(60000);
  // Outside hosts (web fonts) are never reached in tests.
  await ctx.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === ORIGIN) return route.continue();
    return route.abort();
  });
  await ctx.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  const page = await ctx.newPage();
  page.__consoleCSP = [];
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) page.__consoleCSP.push(m.text());
  });
  return { ctx, page };
}

async function noCSPViolations(page) {
  const seen = await page.evaluate(() => window.__csp);
  assert.deepEqual(seen, [], 'CSP violations: ' + seen.join('; '));
  assert.deepEqual(page.__consoleCSP, [], 'CSP console: ' + page.__consoleCSP.join('; '));
}

function mails() {
  const out = [];
  for (let n = 1; ; n++) {
    const f = path.join(MAIL_DIR, 'mail-' + n + '.json');
    if (!fs.existsSync(f)) return out;
    out.push(JSON.parse(fs.readFileSync(f, 'utf8')));
  }
}

async function waitForMail(count) {
  for (let i = 0; i < 600; i++) {
    const m = mails();
    if (m.length >= count) return m[count - 1];
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('no mail number ' + count);
}

function codeOf(mail) {
  return [...mail.data.matchAll(/>(\d)<\/td>/g)].map((m) => m[1]).join('');
}

async function visibleStep(page) {
  return page.evaluate(() =>
    ['step1', 'step1b', 'step1c', 'step2', 'step3', 'stepOk'].filter((id) => !document.getElementById(id).hidden));
}

async function alertText(page, step) {
  return page.locator('#' + step + ' [data-alert]').textContent();
}

async function pasteInto(page, selector, text) {
  await page.evaluate(({ selector, text }) => {
    const el = document.querySelector(selector);
    const dt = new DataTransfer();
    dt.setData('text/plain', text);
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, { selector, text });
}

async function codeBoxes(page) {
  return page.$$eval('.code-box', (els) => els.map((e) => e.value).join(''));
}

// ---- cases ---------------------------------------------------------------

const cases = [];
function test(name, fn) { cases.push({ name, fn }); }

test('login page: messages by status', async (browser) => {
  const { ctx, page } = await newPage(browser);
  const resp = await page.goto(BASE + '/login');
  assert.equal(resp.status(), 200);
  assert.equal(await page.title(), 'Entrar');
  // Empty fields never reach the server.
  await page.click('#btnEntrar');
  assert.equal(await page.textContent('#erro'), 'Preencha todos os campos.');

  const answers = [
    { status: 401, body: { error: 'qualquer texto' }, want: 'Usuário ou senha incorretos.' },
    { status: 403, body: { error: 'conta desativada' }, want: 'Conta desativada. Entre em contato com o suporte.' },
    { status: 429, body: { error: 'x' }, want: 'Muitas tentativas. Aguarde antes de tentar novamente.' },
    { status: 400, body: { error: 'usuario e senha são obrigatórios' }, want: 'usuario e senha são obrigatórios' },
    { status: 500, body: { nada: 1 }, want: 'Erro ao realizar login.' },
    { status: 400, body: { error: '<img src=x onerror=alert(1)>' }, want: '<img src=x onerror=alert(1)>' },
  ];
  let posted = null;
  for (const a of answers) {
    await page.route('**/login', (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      posted = JSON.parse(route.request().postData());
      return route.fulfill({ status: a.status, contentType: 'application/json', body: JSON.stringify(a.body) });
    });
    await page.fill('#login', '  maria  ');
    await page.fill('#senha', ' s e n h a ');
    await page.press('#senha', 'Enter');
    await page.waitForFunction(() => !document.getElementById('btnEntrar').disabled);
    assert.equal(await page.textContent('#erro'), a.want);
    assert.equal(await page.textContent('#btnEntrar'), 'Entrar');
    assert.deepEqual(posted, { usuario: 'maria', senha: ' s e n h a ' });
    await page.unroute('**/login');
  }
  assert.equal(await page.locator('#erro img').count(), 0, 'server text must stay text');
  await page.route('**/login', (route) => route.request().method() === 'POST' ? route.abort() : route.continue());
  await page.click('#btnEntrar');
  await page.waitForFunction(() => document.getElementById('erro').textContent === 'Erro de conexão com o servidor.');
  await noCSPViolations(page);
  await ctx.close();
});

test('login page: real login, remember-me and the HttpOnly cookie', async (browser) => {
  const { ctx, page } = await newPage(browser);
  await page.goto(BASE + '/login');
  await page.fill('#login', 'ana');
  await page.fill('#senha', 'errada123');
  await page.click('#btnEntrar');
  await page.waitForFunction(() => document.getElementById('erro').textContent !== '');
  assert.equal(await page.textContent('#erro'), 'Usuário ou senha incorretos.');

  await page.fill('#senha', 'Senha123!');
  await page.check('#lembrar');
  await Promise.all([page.waitForURL(BASE + '/cliente'), page.click('#btnEntrar')]);
  const cookies = await ctx.cookies(BASE);
  const sid = cookies.find((c) => c.name === 'sid');
  assert.ok(sid, 'sid cookie set');
  assert.equal(sid.httpOnly, true);
  assert.equal(sid.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie.includes('sid=')), false);

  // GET and POST /login share five requests a minute per address: go on
  // as another one.
  await ctx.setExtraHTTPHeaders({ 'X-Real-IP': '10.9.0.' + (addressSeq++) });
  await page.goto(BASE + '/login');
  assert.equal(await page.inputValue('#login'), 'ana');
  assert.equal(await page.isChecked('#lembrar'), true);
  await page.uncheck('#lembrar');
  await page.fill('#senha', 'Senha123!');
  await Promise.all([page.waitForURL(BASE + '/cliente'), page.click('#btnEntrar')]);
  await page.goto(BASE + '/login');
  assert.equal(await page.inputValue('#login'), '');
  assert.equal(await page.isChecked('#lembrar'), false);
  await noCSPViolations(page);
  await ctx.close();
});

test('recovery page: code by mail, paste, new password', async (browser) => {
  const { ctx, page } = await newPage(browser);
  const before = mails().length;
  await page.goto(BASE + '/recovery_password');
  assert.equal(await page.title(), 'Recuperar Senha');
  assert.deepEqual(await visibleStep(page), ['step1']);
  await page.click('#btnVerificarUsuario');  // empty: focus back, no call
  assert.equal(await page.evaluate(() => document.activeElement.id), 'usuario');

  await page.fill('#usuario', '  ninguem ');
  await page.press('#usuario', 'Enter');
  await page.waitForFunction(() => document.querySelector('#step1 [data-alert]').textContent !== '');
  assert.equal(await alertText(page, 'step1'), 'Usuário não encontrado.');

  let sentUser = null;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/auth/recuperar-senha')) sentUser = JSON.parse(r.postData()).usuario;
  });
  await page.fill('#usuario', ' ANA ');
  await page.click('#btnVerificarUsuario');
  await page.waitForSelector('#step2:not([hidden])');
  assert.equal(sentUser, 'ana');
  assert.equal(await page.textContent('#emailMascarado'), 'a****a@exemplo.com');
  const code = codeOf(await waitForMail(before + 1));
  assert.match(code, /^\d{6}$/);

  // A wrong code turns the boxes red and empties them.
  const wrong = String((Number(code) + 1) % 1000000).padStart(6, '0');
  await page.click('.code-box >> nth=0');
  await page.keyboard.type(wrong);
  assert.equal(await codeBoxes(page), wrong);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#step2 [data-alert]').textContent !== '');
  assert.equal(await alertText(page, 'step2'), 'código inválido ou expirado');
  assert.equal(await codeBoxes(page), '');
  assert.equal(await page.locator('.code-box.bad').count(), 6);

  // Non-digits are dropped; a spaced paste fills all six boxes in order.
  await page.click('.code-box >> nth=0');
  await page.keyboard.type('x');
  assert.equal(await codeBoxes(page), '');
  await pasteInto(page, '.code-box', code.split('').join(' '));
  assert.equal(await codeBoxes(page), code);
  await page.click('#btnVerificarCodigo');
  await page.waitForSelector('#step3:not([hidden])');

  const strength = [['abc', 'Fraca'], ['abcdefgh', 'Fraca'], ['Abcdefgh', 'Regular'], ['Abcdefg1', 'Boa'], ['Abcdefg1!', 'Forte'], ['', 'Digite uma senha']];
  for (const [pw, word] of strength) {
    await page.fill('#novaSenha', pw);
    assert.equal(await page.textContent('#forcaTexto'), word, pw);
  }
  await page.fill('#novaSenha', 'curta1');
  await page.fill('#confirmarSenha', 'curta1');
  await page.click('#btnRedefinir');
  assert.equal(await alertText(page, 'step3'), 'A senha deve ter no mínimo 8 caracteres.');
  await page.fill('#novaSenha', 'NovaSenha9!');
  await page.fill('#confirmarSenha', 'NovaSenha9?');
  await page.click('#btnRedefinir');
  assert.equal(await alertText(page, 'step3'), 'As senhas não coincidem.');
  assert.equal(await page.locator('#confirmarSenha.bad').count(), 1);
  await page.fill('#confirmarSenha', 'NovaSenha9!');
  await page.click('#btnRedefinir');
  await page.waitForSelector('#stepOk:not([hidden])');
  assert.equal(await page.textContent('#stepOk h1'), 'Senha redefinida!');
  assert.equal(await page.getAttribute('#stepOk a', 'href'), '/login');
  await noCSPViolations(page);
  await ctx.close();
});

test('recovery page: binding an address, resend timer, 400 on the last step', async (browser) => {
  const { ctx, page } = await newPage(browser);
  await page.clock.install();
  // The page's clock moves only when the test says so: on a slow machine real
  // time would otherwise eat into the countdown and the 2.5 s before the reset.
  await page.clock.pauseAt(new Date(Date.now() + 60000));
  const before = mails().length;
  await page.goto(BASE + '/recovery_password');
  await page.fill('#usuario', 'semmail');
  await page.click('#btnVerificarUsuario');
  await page.waitForSelector('#step1b:not([hidden])');
  assert.equal(await page.textContent('#semEmailUsuario'), 'semmail');
  await page.click('#btnCadastrarEmail');
  assert.deepEqual(await visibleStep(page), ['step1c']);
  await page.fill('#novoEmail', ' Novo.Sem@Exemplo.com ');
  await page.press('#novoEmail', 'Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'senhaAtual');
  await page.fill('#senhaAtual', 'errada999');
  await page.press('#senhaAtual', 'Enter');
  await page.waitForFunction(() => document.querySelector('#step1c [data-alert]').textContent !== '');
  assert.equal(await alertText(page, 'step1c'), 'credenciais inválidas');
  await page.fill('#senhaAtual', 'Senha123!');
  await page.click('#btnVincular');
  await page.waitForSelector('#step2:not([hidden])');
  assert.equal(await page.textContent('#emailMascarado'), 'n****m@exemplo.com');
  const first = await waitForMail(before + 1);
  assert.deepEqual(first.rcpt_tos, ['novo.sem@exemplo.com']);

  // The resend button counts down from 60 once per second.
  assert.equal(await page.textContent('#btnReenviar'), 'Reenviar em 60s');
  assert.equal(await page.isDisabled('#btnReenviar'), true);
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#btnReenviar'), 'Reenviar em 59s');
  await page.clock.runFor(58000);
  assert.equal(await page.textContent('#btnReenviar'), 'Reenviar em 1s');
  assert.equal(await page.isDisabled('#btnReenviar'), true);
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#btnReenviar'), 'Reenviar código');
  assert.equal(await page.isDisabled('#btnReenviar'), false);
  await page.click('#btnReenviar');
  await page.waitForFunction(() => document.getElementById('btnReenviar').textContent === 'Reenviar em 60s');
  assert.equal(await page.isDisabled('#btnReenviar'), true);
  const second = await waitForMail(before + 2);
  assert.notEqual(codeOf(first), '');
  assert.notEqual(codeOf(second), '');
  // The third code is the account's last one this hour: the resend after it
  // sends nothing and says when to ask again.
  await page.clock.runFor(60000);
  await page.click('#btnReenviar');
  const third = await waitForMail(before + 3);
  await page.clock.runFor(60000);
  await page.click('#btnReenviar');
  await page.waitForFunction(() => document.querySelector('#step2 [data-alert]').textContent !== '');
  assert.match(await alertText(page, 'step2'), /^Limite de códigos desta conta atingido\. Tente novamente em \d+ minutos?\.$/);
  assert.equal(mails().length, before + 3);
  const code = codeOf(third);

  await pasteInto(page, '.code-box', code);
  await page.click('#btnVerificarCodigo');
  await page.waitForSelector('#step3:not([hidden])');
  // The server refusing the reset (code gone meanwhile) sends the user back.
  await page.route('**/api/auth/redefinir-senha', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ erro: 'código inválido ou expirado' }) }));
  await page.fill('#novaSenha', 'OutraSenha1');
  await page.fill('#confirmarSenha', 'OutraSenha1');
  await page.click('#btnRedefinir');
  await page.waitForFunction(() => document.querySelector('#step3 [data-alert]').textContent !== '');
  assert.equal(await alertText(page, 'step3'), 'código inválido ou expirado Solicite um novo código.');
  await page.clock.runFor(2400);
  assert.deepEqual(await visibleStep(page), ['step3']);
  await page.clock.runFor(200);
  assert.deepEqual(await visibleStep(page), ['step1']);
  assert.equal(await page.inputValue('#usuario'), '');
  await noCSPViolations(page);
  await ctx.close();
});

test('404 page and landing shell', async (browser) => {
  const { ctx, page } = await newPage(browser, { viewport: { width: 1000, height: 700 } });
  const resp = await page.goto(BASE + '/nada/aqui');
  assert.equal(resp.status(), 404);
  assert.equal(await page.title(), '404');
  assert.equal(await page.getAttribute('#particulas', 'data-particles'), '50');
  await page.waitForFunction(() => document.getElementById('terminal').textContent.length >= 14, null, { timeout: 60000 });
  assert.match(await page.textContent('#terminal'), /^lumo resolve/);
  assert.equal(await page.getAttribute('a.btn-ghost', 'href'), '/#planos');
  await page.setViewportSize({ width: 2560, height: 1600 });
  await page.waitForFunction(() => document.getElementById('particulas').getAttribute('data-particles') === '80');
  await noCSPViolations(page);

  const landing = await page.goto(BASE + '/');
  assert.equal(landing.status(), 200);
  assert.equal(await page.title(), 'LUMO-VPN');
  for (const id of ['navbar', 'planList', 'planDetail', 'pacoteGrid', 'recursos', 'como-funciona', 'plataformas', 'planos', 'revenda', 'faq']) {
    assert.equal(await page.locator('#' + id).count(), 1, id);
  }
  assert.equal(await page.locator('.faq-item').count(), 5);
  assert.ok((await page.locator('.reveal').count()) > 5);
  const icon = await page.evaluate(() => document.querySelector('link[rel=icon]').href);
  const img = await page.request.get(icon);
  assert.equal(img.status(), 200);
  assert.equal(img.headers()['content-type'], 'image/png');
  await noCSPViolations(page);
  await ctx.close();
});

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
  });
  let passed = 0;
  let failed = 0;
  for (const c of cases) {
    try {
      await c.fn(browser);
      passed++;
      console.log('ok   ' + c.name);
    } catch (e) {
      failed++;
      console.log('FAIL ' + c.name + '\n' + (e && e.stack ? e.stack : e));
    }
  }
  await browser.close();
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed === 0 ? 0 : 1);
})();
