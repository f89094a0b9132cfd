// Representative page: the desktop module.
'use strict';

const DesktopRep = (function () {
  const U = Utils;
  const fill = U.fill;
  const S = PanelScreens;
  const kit = RepKit;
  let sessions = [];
  let selected = null;
  let sessFilter = '';
  let clients = null;
  let cliFilter = '';
  let cliSearch = '';
  let cliPage = 1;
  const PAGE = 50;

  function cred() { return U.credit(Store.get('creditos') || Store.get('stats')); }
  function stats() { return Store.get('stats') || {}; }
  const clock = S.timers(U, '.desktop-shell');
  const timer = clock.timer;
  async function loadSessions() {
    try { sessions = U.asList(await API.listarSessoes(), ['sessoes']); } catch (e) { if (!sessions.length) sessions = Store.get('sessoes') || []; }
  }
  function go(screen) {
    S.desktopNav(screen);
    if (screen === 'clientes') renderClients(true);
    if (screen === 'planos') renderPlans();
    if (screen === 'creditos') renderCredits();
  }
  function renderStats() {
    const st = stats();
    document.querySelectorAll('.desktop-shell [data-stat]').forEach(function (el) { U.setStat(el, st[el.dataset.stat]); });
    const list = clients || Store.get('clientes') || [];
    document.getElementById('sumExp').textContent = U.fmtInt(list.filter(function (c) { return c.status === 'expira2d'; }).length);
  }
  function renderCredits() {
    const c = cred();
    document.querySelectorAll('.desktop-shell [data-cred="saldo"], .desktop-shell [data-cred="saldo-big"]').forEach(function (el) { U.animateCount(el, c.saldo); });
    document.querySelectorAll('.desktop-shell [data-cred="limite"]').forEach(function (el) { el.textContent = c.limite > 0 ? 'Teto: ' + U.fmtInt(c.limite) + ' conn/op' : 'Sem teto definido'; });
    document.querySelectorAll('.desktop-shell [data-cred="limite-txt"]').forEach(function (el) { el.textContent = 'Teto por operação: ' + (c.limite > 0 ? U.fmtInt(c.limite) + ' conn/op' : 'sem limite definido'); });
    document.querySelectorAll('.desktop-shell [data-cred="pct-bar"]').forEach(function (el) { fill(el, U.bar(c.pct)); });
    document.querySelectorAll('.desktop-shell [data-cred="pct-txt"]').forEach(function (el) { el.textContent = c.pct + '% consumido'; });
    document.querySelectorAll('.desktop-shell [data-cred="pct-txt-hero"]').forEach(function (el) { el.textContent = c.pct + '% do total recebido consumido'; });
    const tx = (Store.get('transacoes') || []).slice(0, 20);
    fill(document.querySelector('.desktop-shell [data-cred="ledger"]'), tx.length ? tx.map(function (t) { return S.ledgerRow(U, t, { minus: '−', obs: true }); })
      : U.emptyBox('Sem transações registradas'));
  }
  function renderDashboard() {
    renderStats();
    renderCredits();
    const items = Store.get('trafico24h') || [];
    const box = document.getElementById('dashChart');
    fill(box, items.length ? S.chartBars(U, items) : U.emptyBox('Sem dados de tráfego'));
    const first = sessions.slice(0, 5);
    fill('dashSessions', first.length ? first.map(function (s) {
      return h('tr', h('td', h('div.who', U.avatar(s.usuario), h('span', U.text(s.usuario)))), h('td.mono', U.text(s.ip)), h('td', U.protocolChip(s.protocolo)), h('td', timer(s)),
        h('td.mono', U.text(s.dl) + ' / ' + U.text(s.ul)), h('td', U.statusBadge(s.status || 'online')));
    }) : U.emptyState(6, 'Nenhuma sessão ativa'));
  }
  function endSession(s) {
    return S.endSession(kit, s, API.encerrarSessao, function () {
      sessions = sessions.filter(function (x) { return x.id !== s.id; });
      renderSessions(); renderDashboard();
    });
  }
  function renderSessions() {
    const list = sessions.filter(function (s) { return !sessFilter || s.protocolo === sessFilter; });
    if (!list.some(function (s) { return s.id === selected; })) selected = list.length ? list[0].id : null;
    fill('sessTable', list.length ? list.map(function (s) {
      return h('tr' + (s.id === selected ? '.selected' : ''), { onclick: function () { selected = s.id; renderSessions(); } },
        h('td', h('div.who', U.avatar(s.usuario), h('span', U.text(s.usuario)))), h('td.mono', U.text(s.ip)), h('td', U.protocolChip(s.protocolo)), h('td', U.text(s.plano) || '—'),
        h('td', timer(s)), h('td.mono', U.text(s.dl) + ' / ' + U.text(s.ul)),
        h('td', h('button.btn.sm.danger', { type: 'button', onclick: function (e) { e.stopPropagation(); endSession(s); } }, 'Encerrar')));
    }) : U.emptyState(7, 'Nenhuma sessão ativa'));
    const s = list.find(function (x) { return x.id === selected; });
    fill('sessDetail', s ? [h('div.detail-head', U.avatar(s.usuario, null, 'lg'), h('div', h('strong', U.text(s.usuario)), U.protocolChip(s.protocolo)), timer(s)),
      h('dl.kv', h('dt', 'IP'), h('dd.mono', U.text(s.ip)), h('dt', 'Porta'), h('dd', U.text(s.porta) || '—'), h('dt', 'Protocolo'), h('dd', U.text(s.protocolo)),
        h('dt', 'Servidor'), h('dd', U.text(s.servidor) || '—'), h('dt', 'Download'), h('dd', U.text(s.dl)), h('dt', 'Upload'), h('dd', U.text(s.ul))),
      h('button.btn.danger.block', { type: 'button', onclick: function () { endSession(s); } }, 'Encerrar Sessão')] : U.emptyBox('Nenhuma sessão ativa'));
  }

  // ---- clients ----
  async function loadClients() {
    try { clients = U.asList(await API.listarClientes(), ['clientes', 'data']); Store.set('clientes', clients); } catch (e) { /* keep the cached list */ }
  }
  function renderClients(fetchFresh) {
    const all = clients || Store.get('clientes') || [];
    const q = cliSearch.toLowerCase();
    const list = all.filter(function (c) { return S.clientMatches(c, cliFilter, q, ['nome', 'login']); });
    const pages = Math.max(1, Math.ceil(list.length / PAGE));
    if (cliPage > pages) cliPage = pages;
    fill('cliTable', list.length ? list.slice((cliPage - 1) * PAGE, cliPage * PAGE).map(clientRow) : U.emptyState(7, 'Nenhum cliente encontrado'));
    const pager = document.getElementById('cliPager');
    if (pages <= 1) fill(pager, h('small', list.length + ' cliente(s)'));
    else {
      const btns = [];
      for (let p = 1; p <= pages; p++) {
        if (pages <= 7 || p === 1 || p === pages || Math.abs(p - cliPage) <= 1) btns.push(h('button.btn.sm' + (p === cliPage ? '.primary' : '.ghost'), { type: 'button', onclick: (function (n) { return function () { cliPage = n; renderClients(); }; })(p) }, String(p)));
        else if (!(btns[btns.length - 1] && btns[btns.length - 1].className === 'ellipsis')) btns.push(h('span.ellipsis', '…'));
      }
      fill(pager, [h('small', 'Exibindo ' + ((cliPage - 1) * PAGE + 1) + '–' + Math.min(list.length, cliPage * PAGE) + ' de ' + list.length), h('div.pager-btns', btns)]);
    }
    if (fetchFresh === true) loadClients().then(function () { renderClients(); renderStats(); });
  }
  function act(label, cls, fn) { return h('button.btn.sm.' + cls, { type: 'button', onclick: fn }, label); }
  function clientRow(c) {
    let a;
    if (c.status === 'expira2d' || c.status === 'expirado') a = [act('Renovar', 'primary', function () { renew(c); }), act('Editar', 'ghost', function () { editClient(c); })];
    else if (c.status === 'inativo') a = [act('Ativar', 'success', function () { toggle(c, true); })];
    else a = [act('Editar', 'ghost', function () { editClient(c); }), act('Desativar', 'warn', function () { toggle(c, false); })];
    return h('tr', h('td', h('div.who', U.avatar(c.nome), h('div', h('strong', U.text(c.nome)), h('small', U.text(c.email))))),
      h('td.mono', U.text(c.login)), h('td', U.planChip(c.plano)), h('td', U.text(c.expiracao) || '—'), h('td.mono', U.text(c.conexoes)), h('td', U.statusBadge(c.status)), h('td.actions', a));
  }
  async function after() { await Promise.all([loadClients(), Store.refreshAll()]); Store.set('creditos', Store.get('stats')); renderClients(); renderStats(); renderCredits(); }
  function fail(e, restore) { S.failToast(Modal, e, restore); }
  function renew(c) { S.renewDialog(kit, c, API.atualizarCliente, after, false); }
  function toggle(c, on) { return S.toggleClient(kit, c, on, API.atualizarCliente, after); }
  function plans() { return S.plans(U, Store, API.listarPlanos); }
  function planSelect(list, first) { return S.planSelect(U, list, first, false); }
  function creditBox(note) {
    const c = cred();
    return h('div.info-box', 'Saldo: ', h('strong', U.fmtInt(c.saldo)), ' ' + note + ' · ', c.limite > 0 ? 'Teto: ' + U.fmtInt(c.limite) + ' conn/op' : 'Sem teto');
  }
  async function editClient(c) {
    const list = await plans();
    const max = cred().limite > 0 ? cred().limite : 9999;
    const cur = parseInt(String(c.conexoes || '').split('/')[1], 10) || 1;
    Modal.form('Editar — ' + U.text(c.nome), [creditBox('créditos'), U.field('Nome', U.input('nome', { value: U.text(c.nome) })),
      U.field('Nova senha', U.input('senha', { type: 'password', placeholder: 'em branco mantém a atual' })), U.field('Plano', planSelect(list, 'manter atual')),
      U.field('Conexões', U.input('conexoes', { type: 'number', min: 1, max: max, value: cur })), U.field('Dias a adicionar', U.input('dias', { type: 'number', min: 0, max: 365, value: 0 }))],
    async function (f, close, btn) {
      const nome = U.val(f, 'nome'), senha = U.val(f, 'senha');
      if (!nome) { Modal.toast('Informe o nome.', 'warn'); return; }
      if (senha && senha.length < PanelKit.SENHA_MINIMA.cliente) { Modal.toast('Senha mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' caracteres.', 'warn'); return; }
      const body = { nome: nome, limite_conexoes: Math.min(max, Math.max(1, U.intOf(f.elements.conexoes, 1))) };
      if (U.val(f, 'plano_id')) body.plano_id = U.val(f, 'plano_id');
      if (senha) body.senha = senha;
      const d = Math.min(365, Math.max(0, U.intOf(f.elements.dias, 0)));
      if (d > 0) body.dias_adicionar = d;
      const restore = U.btnLoading(btn);
      try { await API.atualizarCliente(c.id, body); close(); Modal.toast('Cliente ' + nome + ' atualizado.', 'success'); after(); } catch (e) { fail(e, restore); }
    });
  }
  async function newClient() {
    const list = await plans();
    const max = cred().limite > 0 ? cred().limite : 9999;
    S.newClient(kit, API.criarCliente, {
      intro: creditBox('créditos · 1 por conexão'),
      fields: {
        nome: 'Nome completo',
        usuario: { label: 'Login', attrs: { autocomplete: 'off' } },
        senha: { label: 'Senha', attrs: { autocomplete: 'new-password' }, trim: true },
        email: 'E-mail (opcional)',
        plano: { label: 'Plano', select: planSelect(list, 'sem plano') },
        dias: S.daysField('Dias de acesso', { hi: 365 }),
        conexoes: S.connField(max),
      },
      outro: h('small.note', '1 crédito é debitado por conexão criada.'),
      texts: { nome: 'Informe o nome.', usuario: 'Informe o login.', espacos: 'Login sem espaços.', senha: 'Senha mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' caracteres.' },
      credit: cred,
      overCap: function (lim, n) { return 'Teto excedido: máximo ' + lim + ' conn/op (solicitado ' + n + ')'; },
      overBalance: function (saldo, n) { return 'Saldo insuficiente: custo ' + n + ' crédito(s), disponível ' + saldo; },
      after: after,
      fail: fail,
      ok: 'Criar cliente',
    });
  }

  // ---- plans ----
  async function renderPlans() {
    const grid = document.getElementById('plansGrid');
    let list = Store.get('planos');
    if (!Array.isArray(list)) {
      fill(grid, U.skeletonCards(3));
      try { list = U.asList(await API.listarPlanos(), ['planos']); Store.set('planos', list); } catch (e) { fill(grid, U.emptyBox(e.message)); return; }
    }
    if (!list.length) { fill(grid, U.emptyBox('Nenhum plano disponível.')); return; }
    fill(grid, list.map(function (p) { return S.planCard(U, p, { none: 'não definido', ref: true }, setPrice); }));
  }
  function setPrice(p) {
    S.priceDialog(kit, p, API.definirPreco, function () { Store.set('planos', undefined); renderPlans(); });
  }

  async function poll() {
    await loadSessions();
    await Store.refreshAll();
    if (Store.get('stats')) Store.set('creditos', Store.get('stats'));
    syncOnline(U.countSessions(sessions));
    renderDashboard(); renderSessions(); renderCredits();
  }
  async function init() {
    document.querySelectorAll('.desktop-shell .nav-item').forEach(function (b) { b.addEventListener('click', function () { go(b.dataset.screen); }); });
    document.querySelectorAll('.desktop-shell [data-goto]').forEach(function (b) { b.addEventListener('click', function () { go(b.dataset.goto); }); });
    document.querySelectorAll('.desktop-shell [data-action="novo-cliente"]').forEach(function (b) { b.addEventListener('click', newClient); });
    const search = document.getElementById('cliSearch');
    search.addEventListener('input', U.debounce(function () { cliSearch = search.value.trim(); cliPage = 1; renderClients(); }));
    S.bindPills('#cliFilters', function (f) { cliFilter = f; cliPage = 1; renderClients(); });
    S.bindPills('#sessFilters', function (f) { sessFilter = f; renderSessions(); });
    await loadSessions();
    syncOnline(U.countSessions(sessions));
    renderDashboard(); renderSessions(); renderClients(true);
    setInterval(clock.tick, 1000);
    setInterval(poll, 10000);
  }
  return { init: init, go: go };
})();
