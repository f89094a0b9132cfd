// Representative page: the mobile module (four sections and the bottom navigation).
'use strict';

const MobileRep = (function () {
  const U = Utils;
  const fill = U.fill;
  const S = PanelScreens;
  let sessions = [];
  let proto = '';
  let cliFilter = '';
  let cliQuery = '';
  let clients = null;
  const MAX_CARDS = 80;

  function st() { return Store.get('stats') || {}; }
  function cred() { return U.credit(Store.get('creditos') || Store.get('stats')); }
  const clock = S.timers(U, '.mobile-shell');
  const timer = clock.timer;
  async function loadSessions() {
    try { sessions = U.asList(await API.listarSessoes(), ['sessoes']); sessions.forEach(clock.startOf); } catch (e) { if (!sessions.length) sessions = Store.get('sessoes') || []; }
  }
  async function loadClients() {
    try { clients = U.asList(await API.listarClientes(), ['clientes', 'data']); Store.set('clientes', clients); } catch (e) { /* cached list stays */ }
  }
  function badges() {
    syncOnline(U.countSessions(sessions));
    document.getElementById('mBadgeCli').textContent = U.fmtInt(st().totalClientes);
  }
  function go(name) { S.mobileNav(name, function (n) { document.getElementById('mFab').hidden = n !== 'clientes'; }); }
  function metric(label, value) { return S.metric(label, value); }
  function fail(e, restore) { if (restore) restore(); Modal.toast(e.message || 'Erro.', 'danger'); }
  function sessionCard(s) {
    return h('button.m-card.session', { type: 'button', onclick: function () { sessionDialog(s); } }, U.avatar(s.usuario),
      h('div.m-card-main', h('strong', U.text(s.usuario)), h('small.mono', U.text(s.ip))), h('div.m-card-side', U.protocolChip(s.protocolo), timer(s), h('small', '↓ ' + U.text(s.dl))));
  }
  function renderInicio() {
    const c = cred(), s = st();
    const items = Store.get('trafico24h') || [];
    let chart = null;
    if (items.length) {
      const pick = items.slice(-8);
      const max = Math.max.apply(null, pick.map(function (i) { return U.num(i.valor); })) || 1;
      chart = h('div.m-card.block', h('h3', 'Tráfego 24h'), h('div.m-chart', pick.map(function (i) { return h('div.bar-col', h('div.bar', { height: Math.max(3, Math.round(U.num(i.valor) / max * 68)) + 'px' }), h('small', U.text(i.hora))); })));
    }
    fill('m-inicio', [h('div.m-greet', h('div', h('small', 'Olá,'), h('h2', repName())), h('span.live-badge', h('span.dot'), 'Ao vivo')),
      h('div.m-credit', h('small', 'Disponível'), h('strong.hero-value', U.fmtInt(c.saldo)), h('div.m-row', h('span', 'Sessões ativas: ' + U.fmtInt(U.countSessions(sessions))), h('span', 'Clientes: ' + U.fmtInt(s.totalClientes))),
        U.bar(c.pct), h('small', c.pct + '% consumido do total recebido'), h('small', c.limite > 0 ? 'Teto: ' + U.fmtInt(c.limite) + ' conn/op' : 'Sem teto definido')),
      h('div.quick', h('button.q', { type: 'button', onclick: newClient }, h('span', '+'), 'Novo Cliente'), h('button.q', { type: 'button', onclick: function () { go('sessoes'); } }, h('span', '⇄'), 'Sessões'),
        h('button.q', { type: 'button', onclick: function () { go('clientes'); } }, h('span', '◎'), 'Clientes'), h('button.q', { type: 'button', onclick: function () { go('mais'); } }, h('span', '$'), 'Créditos')),
      h('div.m-metrics', metric('Ativos', U.fmtInt(s.clientesAtivos)), metric('Inativos', U.fmtInt(s.clientesInativos)), metric('Novos hoje', U.fmtInt(s.novosHoje)), metric('DL Total', U.text(s.dlTotal) || '0 B')),
      chart, h('div.m-section-head', h('h3', 'Sessões Ativas')), sessions.length ? sessions.slice(0, 3).map(sessionCard) : U.emptyBox('Nenhuma sessão ativa')]);
  }
  function renderSessoes() {
    const s = st();
    const list = sessions.filter(function (x) { return !proto || x.protocolo === proto; });
    fill('m-sessoes', [h('div.m-title', h('div', h('h2', 'Sessões'), h('small', 'conexões ativas'))),
      h('div.m-metrics', metric('Online', U.fmtInt(U.countSessions(sessions))), metric('Offline recente', U.fmtInt(s.offlineRecente)), metric('DL Total', U.text(s.dlTotal) || '0 B'), metric('UL Total', U.text(s.ulTotal) || '0 B')),
      S.pills(S.PROTOCOLS, proto, function (p) { proto = p; renderSessoes(); }),
      list.length ? list.map(sessionCard) : U.emptyBox('Nenhuma sessão ativa')]);
  }
  function sessionDialog(s) {
    Modal.form(U.text(s.usuario), [h('dl.kv', h('dt', 'IP'), h('dd.mono', U.text(s.ip)), h('dt', 'Porta'), h('dd', U.text(s.porta) || '—'), h('dt', 'Duração'), h('dd', timer(s)),
      h('dt', 'Plano'), h('dd', U.text(s.plano) || '—'), h('dt', 'Servidor'), h('dd', U.text(s.servidor) || '—'))], async function (f, close, btn) {
      const restore = U.btnLoading(btn);
      try {
        await API.encerrarSessao(s.id);
        sessions = sessions.filter(function (x) { return x.id !== s.id; });
        close(); Modal.toast('Sessão de ' + U.text(s.usuario) + ' encerrada.', 'success'); badges(); renderSessoes(); renderInicio();
      } catch (e) { restore(); Modal.toast(e.message || 'Erro ao encerrar.', 'danger'); }
    }, { ok: 'Encerrar sessão', cancel: 'Fechar', variant: 'danger' });
  }
  function renderClientes() {
    const all = clients || Store.get('clientes') || [];
    const q = cliQuery.toLowerCase();
    const list = all.filter(function (c) { return S.clientMatches(c, cliFilter, q, ['nome', 'login']); });
    const s = st();
    fill('m-clientes', [h('div.m-title', h('div', h('h2', 'Clientes'), h('small', list.length + ' contas'))),
      h('button.search-bar', { type: 'button', onclick: function () {
        Modal.form('Buscar', [U.field('Nome ou login', U.input('q', { value: cliQuery }))], function (f, close) { cliQuery = U.val(f, 'q'); close(); renderClientes(); }, { ok: 'Buscar' });
      } }, '⌕ ', cliQuery ? '"' + cliQuery + '"' : 'Buscar...'),
      S.pills([['', 'Todos'], ['ativo', 'Ativos'], ['inativo', 'Inativos'], ['expira', 'Expira']], cliFilter, function (f) { cliFilter = f; renderClientes(); }),
      h('div.m-metrics.two', metric('Ativos', U.fmtInt(s.clientesAtivos)), metric('Inativos', U.fmtInt(s.clientesInativos))),
      h('div.m-list', list.length ? list.slice(0, MAX_CARDS).map(function (c) {
        return h('button.m-card.client', { type: 'button', onclick: function () { clientDialog(c); } }, U.avatar(c.nome),
          h('div.m-card-main', h('strong', U.text(c.nome)), h('div.chips', U.planChip(c.plano), U.statusBadge(c.status))), h('div.m-card-side', h('small', U.text(c.expiracao) || '—'), h('small.mono', U.text(c.conexoes))));
      }) : U.emptyBox('Nenhum cliente encontrado')),
      list.length > MAX_CARDS ? h('p.note.center', '+' + (list.length - MAX_CARDS) + ' — use a busca para encontrar os demais') : null]);
  }
  function after() { return Promise.all([loadClients(), Store.refreshAll()]).then(function () { Store.set('creditos', Store.get('stats')); renderClientes(); renderInicio(); renderMais(); badges(); }); }
  function clientDialog(c) {
    const stt = c.status;
    const label = stt === 'expirado' || stt === 'expira2d' ? 'Renovar plano' : stt === 'inativo' ? 'Ativar conta' : 'Desativar conta';
    Modal.form(U.text(c.nome), [h('dl.kv', h('dt', 'Plano'), h('dd', U.text(c.plano)), h('dt', 'Expira'), h('dd', U.text(c.expiracao) || '—'), h('dt', 'Conexões'), h('dd', U.text(c.conexoes)),
      h('dt', 'E-mail'), h('dd', U.text(c.email) || '—'))], async function (f, close, btn) {
      if (label === 'Renovar plano') {
        close();
        Modal.form('Renovar — ' + U.text(c.nome), [U.field('Dias', U.input('dias', { type: 'number', min: 1, max: 365, value: 30 }))], async function (f2, close2, btn2) {
          const d = U.intOf(f2.elements.dias, 0);
          if (d < 1) { Modal.toast('Informe os dias.', 'warn'); return; }
          const restore = U.btnLoading(btn2);
          try { await API.atualizarCliente(c.id, { dias_adicionar: Math.min(365, d) }); close2(); Modal.toast('Plano renovado.', 'success'); after(); } catch (e) { fail(e, restore); }
        }, { ok: 'Renovar' });
        return;
      }
      const on = label === 'Ativar conta';
      const restore = U.btnLoading(btn);
      try { await API.atualizarCliente(c.id, { ativo: on }); close(); Modal.toast(on ? 'Conta ativada.' : 'Conta desativada.', 'success'); after(); } catch (e) { fail(e, restore); }
    }, { ok: label, cancel: 'Fechar' });
  }
  function newClient() {
    const c0 = cred();
    S.newClient(RepKit, API.criarCliente, {
      intro: h('div.info-box', 'Saldo: ', h('strong', U.fmtInt(c0.saldo)), c0.limite > 0 ? ' · Teto: ' + U.fmtInt(c0.limite) : ''),
      fields: {
        nome: 'Nome completo',
        usuario: { label: 'Login', attrs: { placeholder: 'sem espaços', autocomplete: 'off' } },
        senha: { label: 'Senha', attrs: { placeholder: 'mín. ' + PanelKit.SENHA_MINIMA.cliente, autocomplete: 'new-password' } },
        dias: S.daysField('Dias de acesso'),
        conexoes: S.connField(),
      },
      texts: { nome: 'Informe o nome.', usuario: 'Informe o login.', espacos: 'Login sem espaços.', senha: 'Senha mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' chars.' },
      credit: cred,
      balanceFirst: true,
      overBalance: function (saldo) { return 'Saldo insuficiente (' + saldo + ')'; },
      overCap: function (lim) { return 'Teto excedido (' + lim + ')'; },
      after: after,
      fail: fail,
    });
  }
  function renderMais() {
    const c = cred(), s = st();
    const name = repName();
    const tx = (Store.get('transacoes') || []).slice(0, 5);
    function item(ico, t, fn) { return h('button.menu-item', { type: 'button', onclick: fn }, h('span.mi-ico', ico), h('span.mi-txt', h('strong', t)), h('span.mi-go', '›')); }
    fill('m-mais', [h('div.profile-card', U.avatar(name, null, 'lg'), h('div', h('strong', name), h('small', 'Representante')),
      h('div.m-metrics', metric('Clientes', U.fmtInt(s.totalClientes)), metric('Online', U.fmtInt(U.countSessions(sessions))), metric('Créditos', U.fmtInt(c.saldo)), metric('Novos hoje', U.fmtInt(s.novosHoje)))),
      h('div.m-credit', h('small', 'Créditos'), h('strong.hero-value', U.fmtInt(c.saldo)), U.bar(c.pct), h('small', c.pct + '% consumido · Consumido 30d: ' + U.fmtInt(c.consumido30d))),
      h('div.m-section-head', h('h3', 'Extrato')),
      tx.length ? h('div.ledger', tx.map(function (t) { return S.ledgerRow(U, t, { minus: '−', obs: true, arrows: true }); })) : U.emptyBox('Sem transações registradas'),
      h('div.menu-group', item('◆', 'Planos & Preços', function () { Modal.alert('Planos & Preços', 'Os preços são definidos no painel desktop.'); }),
        item('⚙', 'Configurações', settings), item('🔑', 'Alterar Senha', function () { repPasswordDialog({ trim: false, mismatch: 'Senhas não coincidem.' }); }),
        item('⎋', 'Sair', function () {
          Modal.confirm('Sair', 'Deseja sair do painel?', { ok: 'Sair', variant: 'warn' }).then(function (ok) { if (ok) API.logout().then(function () { location.href = '/login'; }); });
        }))]);
  }
  function settings() {
    Modal.form('Configurações', [U.field('Webhook URL', U.input('webhook_url', { type: 'url', placeholder: 'https://' }))], async function (f, close, btn) {
      const restore = U.btnLoading(btn);
      try { await API.salvarPerfil({ webhook_url: U.val(f, 'webhook_url') }); close(); Modal.toast('Configurações salvas.', 'success'); } catch (e) { fail(e, restore); }
    });
  }
  async function poll() {
    await loadSessions();
    await Store.refreshAll();
    if (Store.get('stats')) Store.set('creditos', Store.get('stats'));
    badges(); renderInicio(); renderSessoes();
  }
  async function init() {
    document.querySelectorAll('.bottom-nav .bn-item').forEach(function (b) { b.addEventListener('click', function () { go(b.dataset.m); }); });
    document.getElementById('mFab').addEventListener('click', newClient);
    document.getElementById('mFab').hidden = true;
    clients = Store.get('clientes') || null;
    await loadSessions();
    badges();
    renderInicio(); renderSessoes(); renderClientes(); renderMais();
    loadClients().then(renderClientes);
    setInterval(clock.tick, 1000);
    setInterval(poll, 10000);
  }
  return { init: init, go: go };
})();
