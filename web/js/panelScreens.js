// The pieces the reseller and representative pages draw alike: the request
// layer of a panel, session timers, ledger rows, the traffic chart, client
// filters, plan pickers and cards, navigation, and the small client dialogs.
// Each page keeps its own texts and layout; what differs is passed in.
'use strict';

window.PanelScreens = (function () {
  const h = PanelKit.h;
  const enc = encodeURIComponent;

  // The calls both panels make under their base path; extra(req, base) adds
  // the ones only that panel has.
  function api(req, base, extra) {
    const calls = {
      get: function (p) { return req('GET', p); },
      post: function (p, b) { return req('POST', p, b); },
      put: function (p, b) { return req('PUT', p, b); },
      del: function (p) { return req('DELETE', p); },
      dashboard: function () { return req('GET', base + '/dashboard'); },
      listarSessoes: function () { return req('GET', base + '/sessoes'); },
      encerrarSessao: function (id) { return req('DELETE', base + '/sessoes/' + enc(id)); },
      listarClientes: function () { return req('GET', base + '/clientes'); },
      criarCliente: function (b) { return req('POST', base + '/clientes', b); },
      atualizarCliente: function (id, b) { return req('PUT', base + '/clientes/' + enc(id), b); },
      listarPlanos: function () { return req('GET', base + '/planos'); },
      definirPreco: function (id, preco) { return req('PUT', base + '/precos/' + enc(id), { preco: preco }); },
      // Only here a 401 carrying the handler's "erro" (wrong current password) is an answer.
      alterarSenha: function (b) { return req('PUT', base + '/perfil/senha', b, { handler401: true }); },
      logout: function () { return fetch('/logout', { method: 'POST', credentials: 'same-origin' }).catch(function () {}); },
    };
    return Object.assign(calls, extra ? extra(req, base) : {});
  }

  // Live session timers of one shell: a session's start is its own
  // iniciada_em, else the first time its duration was seen.
  function timers(U, shell) {
    const started = {};
    function startOf(s) {
      if (s.iniciada_em) { const t = Date.parse(s.iniciada_em); if (!isNaN(t)) return t; }
      if (!started[s.id]) started[s.id] = Date.now() - U.num(s.duracao_seg) * 1000;
      return started[s.id];
    }
    function timer(s) { return h('span.timer.mono', { dataset: { start: String(startOf(s)) } }, U.formatDuration((Date.now() - startOf(s)) / 1000)); }
    function tick() {
      document.querySelectorAll(shell + ' .timer[data-start]').forEach(function (el) { el.textContent = U.formatDuration((Date.now() - Number(el.dataset.start)) / 1000); });
    }
    return { startOf: startOf, timer: timer, tick: tick };
  }

  // One credit ledger line. o.minus: the debit sign; o.obs: the note falls
  // back to "obs"; o.arrows: the icon is only the direction (no bonus star).
  function ledgerRow(U, t, o) {
    const debit = t.tipo === 'debit';
    const kind = t.tipo === 'credit' ? 'credit' : t.tipo === 'bonus' ? 'bonus' : 'debit';
    const ico = o.arrows ? (debit ? '↑' : '↓') : (t.tipo === 'credit' ? '↓' : t.tipo === 'bonus' ? '★' : '↑');
    return h('div.ledger-row', h('span.ledger-ico.' + kind, ico),
      h('div.ledger-txt', h('strong', U.text(t.nome)), h('small', o.obs ? U.text(t.meta) || U.text(t.obs) : U.text(t.meta))),
      h('span.ledger-val.' + (debit ? 'neg' : 'pos'), (debit ? o.minus : '+') + U.text(t.valor)));
  }

  // The desktop 24-hour traffic bars, scaled to the highest hour.
  function chartBars(U, items) {
    const max = Math.max.apply(null, items.map(function (i) { return U.num(i.valor); })) || 1;
    return items.map(function (i) {
      const p = U.num(i.valor) / max * 100;
      return h('div.bar-col', h('div.bar' + (p >= 80 ? '.high' : p >= 50 ? '.medium' : ''), { height: Math.max(3, p) + '%' }), h('small', U.text(i.hora)));
    });
  }

  // A client passes the status filter (the expiring filters take both
  // expired and expiring) and the lower-case query over the given fields.
  function clientMatches(c, filter, q, fields) {
    if (filter === 'ativo' && c.status !== 'ativo') return false;
    if (filter === 'inativo' && c.status !== 'inativo') return false;
    if ((filter === 'expirado' || filter === 'expira2d' || filter === 'expira') && c.status !== 'expirado' && c.status !== 'expira2d') return false;
    return !q || fields.some(function (k) { return String(c[k] || '').toLowerCase().indexOf(q) >= 0; });
  }

  // The plans the store holds, read once from the panel when it holds none.
  async function plans(U, store, load) {
    let p = store.get('planos');
    if (!Array.isArray(p)) { try { p = U.asList(await load(), ['planos']); store.set('planos', p); } catch (e) { p = []; } }
    return p;
  }
  function planSelect(U, list, first, withConn) {
    return h('select', { name: 'plano_id' }, h('option', { value: '' }, first), list.map(function (p) {
      return h('option', { value: String(p.id) }, U.text(p.nome) + ' (' + U.num(p.maximo_dias) + 'd' + (withConn ? ' · ' + U.num(p.maximo_conexoes) + ' conn' : '') + ')');
    }));
  }
  // A plan with the panel's own public price. o.none: the text of a price not
  // set; o.ref: show the reseller reference price.
  function planCard(U, p, o, onPrice) {
    const preco = U.num(p.meu_preco);
    const ref = U.num(p.preco_revenda);
    return h('div.card.plan-card' + (p.destaque ? '.featured' : ''), p.tag ? h('span.chip.tag', U.text(p.tag)) : null, h('h3', U.text(p.nome)),
      h('div.plan-meta', U.num(p.maximo_dias) + 'd · ' + U.num(p.maximo_conexoes) + ' conn' + (U.num(p.download_mbps) > 0 ? ' · ' + U.num(p.download_mbps) + ' Mbps' : '')),
      h('div.chips', p.protocolo_ssh ? U.protocolChip('SSH') : null, p.protocolo_v2ray ? U.protocolChip('V2Ray') : null, p.protocolo_udp ? U.protocolChip('UDP') : null),
      h('div.price-block', h('small', 'Meu preço público'), preco > 0 ? h('strong.price', U.formatMoney(preco)) : h('strong.price.none', o.none), o.ref && ref > 0 ? h('small', 'Ref. revenda: ' + U.formatMoney(ref)) : null),
      h('small', U.fmtInt(p.meus_clientes) + ' clientes ativos'),
      h('button.btn.primary.block', { type: 'button', onclick: function () { onPrice(p); } }, preco > 0 ? 'Alterar preço' : 'Definir preço'));
  }

  // ---- navigation and small parts ----
  function desktopNav(screen) {
    document.querySelectorAll('.desktop-shell .nav-item').forEach(function (b) {
      const on = b.dataset.screen === screen;
      b.classList.toggle('active', on);
      if (on) {
        document.getElementById('topTitle').textContent = b.dataset.title;
        document.getElementById('topSubtitle').textContent = b.dataset.subtitle;
      }
    });
    document.querySelectorAll('.desktop-shell .screen').forEach(function (s) { s.classList.toggle('active', s.id === 'scr-' + screen); });
  }
  function mobileNav(name, beforeScroll) {
    document.querySelectorAll('.bottom-nav .bn-item').forEach(function (b) { b.classList.toggle('active', b.dataset.m === name); });
    document.querySelectorAll('.mobile-shell .m-screen').forEach(function (s) { s.classList.toggle('active', s.id === 'm-' + name); });
    if (beforeScroll) beforeScroll(name);
    window.scrollTo({ top: 0, behavior: 'smooth' });
  }
  // The desktop filter pills under a container: one active, pick(filter) on click.
  function bindPills(container, pick) {
    document.querySelectorAll(container + ' .pill').forEach(function (b) {
      b.addEventListener('click', function () {
        document.querySelectorAll(container + ' .pill').forEach(function (x) { x.classList.toggle('active', x === b); });
        pick(b.dataset.filter);
      });
    });
  }
  // A row of drawn pills: options are [value, label] pairs.
  function pills(options, current, pick) {
    return h('div.pills', options.map(function (o) {
      return h('button.pill' + (o[0] === current ? '.active' : ''), { type: 'button', onclick: function () { pick(o[0]); } }, o[1]);
    }));
  }
  const PROTOCOLS = [['', 'Todos'], ['SSH', 'SSH'], ['V2Ray', 'V2Ray'], ['UDP', 'UDP']];
  function metric(label, value, cls) { return h('div.m-metric' + (cls ? '.' + cls : ''), h('small', label), h('strong', value)); }

  // ---- client and plan dialogs ----
  function failToast(M, e, restore) { if (restore) restore(); M.toast(e.message || 'Erro.', 'danger'); }
  async function endSession(kit, s, end, done) {
    const U = kit.Utils, M = kit.Modal;
    const ok = await M.confirm('Encerrar sessão', 'Encerrar a sessão de ' + U.text(s.usuario) + '?', { detail: U.text(s.ip) + ' · ' + U.text(s.protocolo), variant: 'danger', ok: 'Encerrar' });
    if (!ok) return;
    try {
      await end(s.id);
      M.toast('Sessão de ' + U.text(s.usuario) + ' encerrada.', 'success');
      done();
    } catch (e) { M.toast(e.message || 'Erro ao encerrar.', 'danger'); }
  }
  // Adds 1..365 days; strict refuses a number out of range instead of clamping it.
  function renewDialog(kit, c, update, after, strict) {
    const U = kit.Utils, M = kit.Modal;
    M.form('Renovar — ' + U.text(c.nome), [U.field('Dias', U.input('dias', { type: 'number', min: 1, max: 365, value: 30 }))], async function (f, close, btn) {
      const d = U.intOf(f.elements.dias, 0);
      if (!d) { M.toast('Informe os dias.', 'warn'); return; }
      if (strict && (d < 1 || d > 365)) { M.toast('Dias entre 1 e 365.', 'warn'); return; }
      const restore = U.btnLoading(btn);
      try { await update(c.id, { dias_adicionar: Math.min(365, Math.max(1, d)) }); close(); M.toast('Cliente ' + U.text(c.nome) + ' renovado.', 'success'); after(); } catch (e) { failToast(M, e, restore); }
    }, { ok: 'Renovar' });
  }
  async function toggleClient(kit, c, on, update, after) {
    const U = kit.Utils, M = kit.Modal;
    if (!(await M.confirm(on ? 'Ativar cliente' : 'Desativar cliente', (on ? 'Ativar ' : 'Desativar ') + U.text(c.nome) + '?', { variant: on ? 'success' : 'warn' }))) return;
    try { await update(c.id, { ativo: on }); M.toast('Cliente ' + U.text(c.nome) + (on ? ' ativado.' : ' desativado.'), 'success'); after(); } catch (e) { failToast(M, e); }
  }
  function priceDialog(kit, p, save, after) {
    const U = kit.Utils, M = kit.Modal;
    M.form('Preço — ' + U.text(p.nome), [U.moneyField('Preço público (R$)', 'preco', { value: U.num(p.meu_preco), note: '0,00 oculta o preço na vitrine.' })], async function (f, close, btn) {
      const v = U.readMoney(f, 'preco', 'Preço');
      if (v.cents === null) { M.toast('Informe o preço (0,00 oculta o preço na vitrine).', 'warn'); return; }
      if (v.refused) { M.toast(v.refused, 'warn'); return; }
      const preco = v.reais;
      const restore = U.btnLoading(btn);
      try { await save(p.id, preco); close(); M.toast(preco > 0 ? 'Preço definido: ' + U.formatMoney(preco) : 'Preço removido', 'success'); after(); } catch (e) { failToast(M, e, restore); }
    });
  }

  // The kit's client-creation dialog with what both panels add alike: the
  // request, the success toast (with the credits spent) and the credit checks.
  // o.credit(): the panel's balance view; o.overCap(limite, n) and
  // o.overBalance(saldo, n): the refusal texts; o.balanceFirst: the balance is
  // checked first and only when there is one. Every other option goes to the kit.
  function newClient(kit, send, o) {
    const U = kit.Utils;
    function check(v) {
      const c = o.credit(), n = v.conexoes;
      const cap = c.limite > 0 && n > c.limite;
      if (o.balanceFirst) {
        if (c.saldo > 0 && n > c.saldo) return [o.overBalance(c.saldo, n), 'danger'];
        return cap ? [o.overCap(c.limite, n), 'danger'] : null;
      }
      if (cap) return [o.overCap(c.limite, n), 'danger'];
      return n > c.saldo ? [o.overBalance(c.saldo, n), 'danger'] : null;
    }
    function success(r, v) {
      const g = U.num(r && r.creditos_gastos);
      return 'Cliente ' + v.nome + ' criado.' + (g > 0 ? ' ' + g + ' crédito(s) debitado(s).' : '');
    }
    const rest = Object.assign({}, o);
    ['credit', 'overCap', 'overBalance', 'balanceFirst'].forEach(function (k) { delete rest[k]; });
    return kit.clientDialog(Object.assign({ check: check, send: send, success: success }, rest));
  }

  // Field specs of that dialog the panels share: the days (1..365, 30 by
  // default; more options such as hi and text are the kit's) and the
  // connections (at least 1, at most max when given).
  function daysField(label, more) { return Object.assign({ label: label, attrs: { min: 1, max: 365, value: 30 }, def: 30, lo: 1 }, more || {}); }
  function connField(max) { return { label: 'Conexões', attrs: max ? { min: 1, max: max, value: 1 } : { min: 1, value: 1 }, def: 1, lo: 1 }; }
  const STRICT_DAYS = { hi: 365, text: 'Dias entre 1 e 365.' };

  // The reseller's representative-creation dialog. o.own: the balance when it
  // opened; o.intro: the balance box; o.clamp: the initial credits are held at
  // o.own while typed; o.balance(): the balance checked on confirm; o.limit:
  // {label, attrs, read(input)} of the credit ceiling; o.texts: espacos and
  // senha refusals; o.after(); o.fail(error, restore).
  function newRep(kit, send, o) {
    const U = kit.Utils, M = kit.Modal;
    const ini = U.input('iniciais', { type: 'number', min: 0, max: o.own, value: 0 });
    if (o.clamp) ini.addEventListener('input', function () { if (U.intOf(ini, 0) > o.own) ini.value = o.own; });
    M.form('Novo Representante', [o.intro, U.field('Nome', U.input('nome')), U.field('Login', U.input('usuario', { autocomplete: 'off' })),
      U.field('Senha', U.input('senha', { type: 'password', autocomplete: 'new-password' })), U.field('E-mail (opcional)', U.input('email', { type: 'email' })),
      U.field(o.limit.label, U.input('limite', Object.assign({ type: 'number' }, o.limit.attrs))), U.field('Créditos iniciais', ini)], async function (f, close, btn) {
      const nome = U.val(f, 'nome'), login = U.val(f, 'usuario'), senha = U.val(f, 'senha', false);
      if (!nome) { M.toast('Informe o nome.', 'warn'); return; }
      if (!login) { M.toast('Informe o login.', 'warn'); return; }
      if (/\s/.test(login)) { M.toast(o.texts.espacos, 'warn'); return; }
      if (senha.length < PanelKit.SENHA_MINIMA.representante) { M.toast(o.texts.senha, 'warn'); return; }
      const c0 = Math.max(0, U.intOf(ini, 0));
      const saldo = o.balance();
      if (c0 > saldo) { M.toast('Créditos iniciais (' + c0 + ') acima do seu saldo (' + saldo + ').', 'danger'); return; }
      const body = { nome: nome, usuario: login, senha: senha, limite_credito: o.limit.read(f.elements.limite) };
      if (U.val(f, 'email')) body.email = U.val(f, 'email');
      if (c0 > 0) body.creditos_iniciais = c0;
      const restore = U.btnLoading(btn);
      try {
        const r = await send(body);
        close();
        const t = U.num(r && r.creditos_transferidos);
        M.toast('Representante ' + nome + ' criado.' + (t > 0 ? ' ' + t + ' créditos transferidos.' : ''), 'success');
        o.after();
      } catch (e) { o.fail(e, restore); }
    }, { ok: 'Criar' });
  }

  return {
    newRep: newRep,
    newClient: newClient, daysField: daysField, connField: connField, STRICT_DAYS: STRICT_DAYS,
    api: api, timers: timers, ledgerRow: ledgerRow, chartBars: chartBars, clientMatches: clientMatches,
    plans: plans, planSelect: planSelect, planCard: planCard,
    desktopNav: desktopNav, mobileNav: mobileNav, bindPills: bindPills, pills: pills, PROTOCOLS: PROTOCOLS, metric: metric,
    failToast: failToast, endSession: endSession, renewDialog: renewDialog, toggleClient: toggleClient, priceDialog: priceDialog,
  };
})();
