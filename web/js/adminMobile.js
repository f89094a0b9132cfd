// Mobile module of the admin page (windows of 768 px and less): pinned shell,
// bottom navigation, lists of cards and sheets. Account, plan and package
// forms are the desktop module's own (same requests, bodies and checks).
'use strict';

(function () {
  const U = window.Utils;
  const h = U.h;
  const { POLL_MS, TICK_MS, MIGRATION_POLL_MS } = AdminShell.timing;
  const NAV_HEIGHT = 72;

  const st = { sessoes: [], clientes: [], revendas: [], representantes: [], busca: '', filtro: 'todos', proto: 'todos',
    revBusca: '', revFiltro: 'todos', migTimer: null, screen: 'm-home' };
  let F = null;  // the shared forms

  const card = (kids, cls) => h('div', { class: 'm-card' + (cls ? ' ' + cls : '') }, kids);
  const btn = (text, cls, onclick) => h('button', { type: 'button', class: 'btn ' + (cls || 'btn-secondary'), text: text, onclick: onclick });
  const empty = (text) => h('div', { class: 'empty-state' }, h('span', { text: text }));
  const head = (title, sub, right) => h('div', { class: 'm-page-head' }, h('div', null, h('h2', { text: title }),
    sub ? h('p', { class: 'muted', text: sub }) : null), right || null);
  const figure = (label, value, variant) => h('div', { class: 'm-stat m-stat-' + (variant || 'accent') },
    h('strong', { text: value }), h('span', { text: label }));
  const kv = (k, v) => h('div', { class: 'kv' }, h('span', { text: k }), h('strong', { text: v }));
  function pills(options, current, onpick) {
    return h('div', { class: 'filter-pills m-pills' }, options.map((o) => h('button', { type: 'button', class: 'pill' + (o[0] === current ? ' active' : ''),
      text: o[1], onclick: () => onpick(o[0]) })));
  }
  function adminName() {
    const m = Store.get('meta') || {};
    return m.usuario || m.nome || 'admin';
  }
  // The session timers and groups are the desktop module's (one clock for both layouts).
  const { timerEl, tickOne, grupos } = AdminDesktop.ui;
  function sessoes() { return AdminDesktop.state.sessoes; }
  // A sheet: a form dialog with a close-only button row.
  function sheet(title, body, confirmText, onConfirm) {
    return Modal.form({ title: title, body: body, confirmText: confirmText || 'Fechar', cancelText: onConfirm ? undefined : null,
      onConfirm: onConfirm || ((b) => b) });
  }

  // ---------- pinning and navigation ----------
  function pin() {
    const de = document.documentElement;
    de.classList.add('m-pinned');
    document.body.style.position = 'fixed';
    document.body.style.inset = '0';
    document.body.style.width = '100%';
    document.body.style.overflow = 'hidden';
    const content = U.$('#m-content');
    if (content) content.style.paddingBottom = (NAV_HEIGHT + 16) + 'px';
  }
  function show(id) {
    st.screen = id;
    U.$$('.m-screen').forEach((s) => { s.hidden = s.id !== id; s.classList.toggle('active', s.id === id); });
    U.$$('.bn-item').forEach((b) => b.classList.toggle('active', b.dataset.target === id));
    const c = U.$('#m-content');
    if (c) c.scrollTop = 0;
  }
  function wire() {
    U.$$('.bn-item').forEach((b) => U.bindOnce(b, 'click', () => { show(b.dataset.target); drawScreen(b.dataset.target); }));
    U.bindOnce(U.$('#m-gear'), 'click', settingsSheet);
    const av = U.$('#m-avatar');
    U.bindOnce(av, 'click', AdminShell.logout);
    U.bindOnce(av, 'keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); AdminShell.logout(); } });
  }

  // ---------- screens ----------
  function drawHome() {
    const s = Store.get('stats') || {};
    const meta = Store.get('meta') || {};
    const live = U.countSessions(sessoes());
    const traf = U.lista(Store.get('trafico24h'));
    const max = traf.reduce((m, t) => Math.max(m, Number(t.valor) || 0), 0);
    const chart = h('div', { class: 'bar-chart m-chart' }, traf.length ? traf.map((t) => AdminDesktop.ui.chartColumn(t, max)) : empty('sem dados'));
    const gs = grupos(sessoes()).slice(0, 3);
    const top = U.lista(Store.get('topRevendedores')).slice(0, 4);
    const quick = (label, ico, fn) => h('button', { type: 'button', class: 'm-quick', onclick: fn }, h('span', { class: 'm-quick-ico', text: ico }), h('span', { text: label }));
    U.fill(U.$('#m-home'), [
      h('div', { class: 'm-greeting' }, h('div', null, h('p', { class: 'muted', text: 'Olá,' }), h('h2', { text: adminName() })), U.chip('Tempo real', 'green')),
      h('div', { class: 'm-hero' }, h('div', { class: 'm-hero-main' }, h('strong', { text: U.formatInt(live) }), h('span', { text: 'sessões ao vivo' })),
        h('div', { class: 'm-hero-facts' }, kv('Usuários', U.formatInt(s.totalUsuarios || st.clientes.length)), kv('Uptime', meta.uptime || '—'),
          kv('Download hoje', s.dlHoje || '0 B'))),
      h('div', { class: 'm-quick-row' }, quick('Novo User', '+', () => F.novoCliente()), quick('Gerar Teste', '⚡', gerarTeste),
        quick('Sessões', '◉', () => { show('m-sessoes'); drawScreen('m-sessoes'); }), quick('Novo Plano', '◆', () => F.formPlano(null))),
      h('div', { class: 'm-stat-grid' }, figure('Clientes', U.formatInt(s.clientesGerenciados)), figure('Revendas', U.formatInt(s.revendedores), 'blue'),
        figure('Download', s.dlHoje || '0 B', 'green'), figure('Upload', s.ulHoje || '0 B', 'amber')),
      card([h('div', { class: 'm-card-head' }, h('strong', { text: 'Tráfego 24h' }), h('span', { class: 'muted', text: 'pico ' + (s.picoSessoes || '0') + ' · ' + (s.horarioPico || '—') + ' · ' + (s.trafegoTotal || '0 B') })), chart]),
      card([h('div', { class: 'm-card-head' }, h('strong', { text: 'Sessões ao vivo' })), gs.length ? gs.map(groupRow) : empty('Nenhuma sessão ativa')]),
      top.length ? card([h('div', { class: 'm-card-head' }, h('strong', { text: 'Top revendas' })), top.map((r) => h('div', { class: 'rank-row' },
        U.avatar(r.nome), h('span', { class: 'rank-name', text: r.nome }), h('span', { class: 'rank-val', text: String(r.users) })))]) : null,
    ]);
  }
  function groupRow(g) {
    const first = g.rows.find((s) => !U.isUdpRow(s)) || g.rows[0];
    const n = U.sessionIds(g.rows).length;
    return h('div', { class: 'm-session', tabIndex: 0, onclick: () => groupSheet(g) }, U.avatar(g.login),
      h('div', { class: 'sc-main' }, h('strong', { text: g.login }), h('small', { class: 'muted', text: first.ip + ' · ' + U.conexoes(n) })),
      timerEl(String(first.id)));
  }
  function groupSheet(g) {
    const first = g.rows.find((s) => !U.isUdpRow(s)) || g.rows[0];
    const ids = U.sessionIds(g.rows);
    const dl = g.rows.reduce((a, s) => a + (Number(s.dl_bytes) || 0), 0);
    const ul = g.rows.reduce((a, s) => a + (Number(s.ul_bytes) || 0), 0);
    const m = Modal.form({ title: g.login, confirmText: 'Encerrar ' + (ids.length > 1 ? 'todas (' + ids.length + ')' : 'sessão'), variant: 'danger',
      body: [kv('Status', 'Online'), kv('Conexões', String(ids.length)), kv('IP', first.ip),
        g.rows.map((s) => kv(s.protocolo, (s.dl || '0 B') + ' ↓ · ' + (s.ul || '0 B') + ' ↑')),
        h('div', { class: 'kv' }, h('span', { text: 'Tempo' }), timerEl(String(first.id))),
        kv('Total', U.formatBytes(dl) + ' ↓ · ' + U.formatBytes(ul) + ' ↑')],
      onConfirm: (b, close) => { close(); F.endSessions(g.rows, g.login, () => drawScreen(st.screen)); } });
    return m;
  }
  function drawSessoes() {
    const s = Store.get('stats') || {};
    const list = sessoes().filter((x) => st.proto === 'todos' || String(x.protocolo || '').toLowerCase() === st.proto);
    const gs = grupos(list);
    const rank = gs.map((g) => ({ login: g.login, bytes: g.rows.reduce((a, x) => a + (Number(x.dl_bytes) || 0) + (Number(x.ul_bytes) || 0), 0) }))
      .sort((a, b) => b.bytes - a.bytes).slice(0, 5);
    U.fill(U.$('#m-sessoes'), [head('Sessões', 'conexões em tempo real'),
      h('div', { class: 'm-stat-grid' }, figure('Ao vivo', U.formatInt(U.countSessions(sessoes())), 'green'), figure('Offline 2h', U.formatInt(s.offlineRecente), 'muted'),
        figure('Download', s.dlTotal || '0 B', 'blue'), figure('Upload', s.ulTotal || '0 B', 'amber')),
      pills([['todos', 'Todos'], ['ssh', 'SSH'], ['v2ray', 'V2Ray'], ['udp', 'UDP']], st.proto, (p) => { st.proto = p; drawSessoes(); }),
      card(gs.length ? gs.map(groupRow) : empty('Nenhuma sessão ativa')),
      rank.length ? card([h('div', { class: 'm-card-head' }, h('strong', { text: 'Ranking de banda' })), rank.map((r) => h('div', { class: 'rank-row' },
        U.avatar(r.login), h('span', { class: 'rank-name', text: r.login }), h('span', { class: 'rank-val', text: U.formatBytes(r.bytes) })))]) : null]);
  }
  async function loadClientes() {
    await F.loadClientes();
    st.clientes = AdminDesktop.state.clientes;
  }
  function drawClientes() {
    const root = U.$('#m-clientes');
    const search = h('input', { class: 'input search-box', type: 'search', placeholder: 'Buscar nome, login ou plano...', value: st.busca });
    const listBox = h('div', { class: 'm-list' });
    search.addEventListener('input', U.debounce(() => { st.busca = search.value; drawClienteList(listBox); }, 250));
    U.fill(root, [head('Usuários', null, btn('+ Novo', 'btn-primary btn-sm', () => F.novoCliente())), search,
      pills([['todos', 'Todos'], ['ativos', 'Ativos'], ['inativos', 'Inativos'], ['expirados', 'Expirados']], st.filtro, (f) => { st.filtro = f; drawClientes(); }),
      listBox]);
    drawClienteList(listBox);
  }
  // The whole list, drawn in chunks as it scrolls.
  function drawClienteList(box) {
    const list = F.filtrarClientes(st.clientes, st.filtro, st.busca);
    const count = h('p', { class: 'muted m-count', text: list.length + (list.length === 1 ? ' conta' : ' contas') });
    const items = h('div', { class: 'm-cards' });
    U.fill(box, [count, items]);
    if (!list.length) { items.appendChild(empty('Nenhum usuário encontrado')); return; }
    let shown = 0;
    const more = () => {
      const next = list.slice(shown, shown + 60);
      shown += next.length;
      next.forEach((c) => items.appendChild(h('div', { class: 'm-item', tabIndex: 0, onclick: () => clienteSheet(c) }, U.avatar(c.nome),
        h('div', { class: 'sc-main' }, h('strong', { text: c.nome }), h('small', { class: 'muted', text: c.login + ' · ' + (c.plano || 'Sem plano') })),
        U.badgeCliente(c.status))));
      if (shown < list.length) {
        const sentinel = h('div', { class: 'm-sentinel' });
        items.appendChild(sentinel);
        const io = new IntersectionObserver((e) => { if (e[0].isIntersecting) { io.disconnect(); sentinel.remove(); more(); } }, { root: U.$('#m-content') });
        io.observe(sentinel);
      }
    };
    more();
  }
  function clienteSheet(c) {
    const m = sheet(c.nome, [h('div', { class: 'm-sheet-head' }, U.avatar(c.nome, 'avatar-lg'), U.badgeCliente(c.status)),
      kv('Login', c.login), kv('Plano', c.plano || 'Sem plano'), kv('Expiração', c.expiracao || '—'), kv('Conexões', String(c.conexoes)),
      kv('E-mail', c.email || '—'),
      h('div', { class: 'm-actions' },
        btn(c.ativo === false ? 'Ativar' : 'Desativar', 'btn-act btn-orange', () => {
          m.close();
          API.atualizarCliente(c.id, { ativo: c.ativo === false }).then((r) => { Modal.toast((r && r.message) || 'Cliente atualizado', 'success'); afterChange('clientes'); },
            (e) => Modal.toast(U.errText(e), 'danger'));
        }),
        btn('Editar', 'btn-act btn-blue', () => { m.close(); F.editarCliente(c); }),
        btn('Renovar', 'btn-act btn-green', () => { m.close(); F.renovarCliente(c); }),
        btn('Excluir', 'btn-act btn-danger', () => { m.close(); F.excluirCliente(c); }))]);
  }
  function gerarTeste() {
    AdminShell.kit.testDialog({ title: 'Gerar Teste', busy: 'Gerando...',
      login: { label: 'Login do teste', note: 'em branco gera um login automático', attrs: { placeholder: 'teste_...' } },
      outro: h('p', { class: 'muted', text: 'Conta de 24 horas com 1 conexão.' }),
      send: (body) => API.criarCliente(body),
      done: (login, senha) => {
        Modal.alert({ title: 'Teste criado', message: 'A conta de teste vale por 24 horas. Anote a senha: ela não será mostrada de novo.',
          detail: h('div', { class: 'test-result' }, kv('Login', login), h('div', { class: 'kv' }, h('span', { text: 'Senha' }), h('strong', { class: 'mono test-senha', text: senha })),
            kv('Validade', '24 horas'), kv('Conexões', '1')) });
        afterChange('clientes');
      } });
  }
  async function loadRevendas() {
    st.revendas = U.lista(Store.get('revendas'));
    try { st.revendas = U.lista(await API.listarRevendas(), 'revendas'); Store.set('revendas', st.revendas); } catch (e) { /* the stored list */ }
  }
  function drawRevendas() {
    const s = Store.get('stats') || {};
    const q = st.revBusca.trim().toLowerCase();
    const list = st.revendas.filter((r) => (st.revFiltro === 'todos' || (st.revFiltro === 'ativos') === (r.ativo !== false))
      && (!q || String(r.nome || '').toLowerCase().indexOf(q) >= 0 || String(r.usuario || '').toLowerCase().indexOf(q) >= 0));
    const search = h('input', { class: 'input search-box', type: 'search', placeholder: 'Buscar revenda...', value: st.revBusca });
    search.addEventListener('input', U.debounce(() => { st.revBusca = search.value; drawRevendas(); U.$('#m-revendas .search-box').focus(); }, 250));
    const rank = st.revendas.slice().sort((a, b) => (Number(b.clientes) || 0) - (Number(a.clientes) || 0)).slice(0, 5);
    U.fill(U.$('#m-revendas'), [head('Revendedores', null, btn('+ Nova', 'btn-primary btn-sm', () => F.novaRevenda({ mobile: true }))),
      h('div', { class: 'm-stat-grid' }, figure('Total', U.formatInt(s.totalRevendas)), figure('Ativas', U.formatInt(s.revendasAtivas), 'green'),
        figure('Créditos', U.formatInt(s.creditosTotal), 'amber'), figure('Usuários', U.formatInt(s.clientesGerenciados), 'blue')),
      search, pills([['todos', 'Todos'], ['ativos', 'Ativos'], ['inativos', 'Inativos']], st.revFiltro, (f) => { st.revFiltro = f; drawRevendas(); }),
      h('div', { class: 'm-cards' }, list.length ? list.map((r) => h('div', { class: 'm-item', tabIndex: 0, onclick: () => revendaSheet(r) }, U.avatar(r.nome),
        h('div', { class: 'sc-main' }, h('strong', { text: r.nome }), h('small', { class: 'muted', text: U.formatInt(r.saldo_creditos) + ' créditos · ' + (r.clientes || 0) + ' clientes' })),
        U.badgeAssinatura(r))) : empty('Nenhuma revenda')),
      rank.length ? card([h('div', { class: 'm-card-head' }, h('strong', { text: 'Ranking' })), rank.map((r) => h('div', { class: 'rank-row' },
        U.avatar(r.nome), h('span', { class: 'rank-name', text: r.nome }), h('span', { class: 'rank-val', text: String(r.clientes || 0) })))]) : null]);
  }
  function revendaSheet(r) {
    const m = sheet(r.nome, [h('div', { class: 'm-sheet-head' }, U.avatar(r.nome, 'avatar-lg'), U.badgeAssinatura(r)),
      kv('Login', r.usuario || '—'), kv('Saldo', U.formatInt(r.saldo_creditos) + ' créditos'), kv('Clientes', String(r.clientes || 0)),
      kv('Representantes', String(r.reps || 0)), kv('Uso', (r.usoPct || 0) + '%'),
      h('div', { class: 'm-actions' }, btn('Editar', 'btn-act btn-blue', () => { m.close(); F.editarRevenda(r, { mobile: true }); }),
        btn('Excluir', 'btn-act btn-danger', () => { m.close(); F.excluirConta('revenda', r); }))]);
  }
  async function loadRepresentantes() {
    try { st.representantes = U.lista(await API.listarRepresentantes(), 'representantes'); Store.set('representantes', st.representantes); } catch (e) { st.representantes = []; }
  }
  function drawRepresentantes() {
    U.fill(U.$('#m-representantes'), [head('Representantes', null, btn('+ Novo', 'btn-primary btn-sm', () => F.novoRepresentante())),
      h('div', { class: 'm-cards' }, st.representantes.length ? st.representantes.map((p) => h('div', { class: 'm-item', tabIndex: 0, onclick: () => {
        const m = sheet(p.nome, [h('div', { class: 'm-sheet-head' }, U.avatar(p.nome, 'avatar-lg'), U.badgeAssinatura(p)),
          kv('Revenda', p.revenda_nome || '—'), kv('Clientes', String(p.total_clientes || 0)), kv('Saldo', U.formatInt(p.saldo_creditos) + ' créditos'),
          kv('Dias restantes', p.dias_restantes !== undefined && p.dias_restantes !== null ? String(p.dias_restantes) : '—'),
          h('div', { class: 'm-actions' }, btn('Editar', 'btn-act btn-blue', () => { m.close(); F.editarRepresentante(p, { mobile: true }); }),
            btn('Excluir', 'btn-act btn-danger', () => { m.close(); F.excluirConta('representante', p); }))]);
      } }, U.avatar(p.nome), h('div', { class: 'sc-main' }, h('strong', { text: p.nome }), h('small', { class: 'muted', text: 'via ' + (p.revenda_nome || '—') })),
        U.badgeAssinatura(p))) : empty('Nenhum representante'))]);
  }
  async function drawFinanceiro() {
    const root = U.$('#m-financeiro');
    U.fill(root, [head('Financeiro', 'carteira e pagamentos'), empty('Carregando...')]);
    const opt = (p, d) => p.then((v) => v, () => d);
    const [w, pag, inad, recargas, loja] = await Promise.all([opt(API.getCarteira(), null), opt(API.listarPagamentosFinanceiro(20), null),
      opt(API.listarInadimplentes(), null), opt(API.listarPedidos(), []), F.lojaPendentes()]);
    const pendentes = U.lista(recargas, 'pedidos').filter((p) => p.status === 'pendente');
    const vendas = loja;
    const redraw = () => drawFinanceiro();
    if (w) Store.set('financeiro', w);
    const f = w || Store.get('financeiro');
    const pags = U.lista(pag, 'pagamentos');
    const ins = inad ? U.lista(inad.inadimplentes) : [];
    U.fill(root, [head('Financeiro', 'carteira e pagamentos', btn('Recarga', 'btn-primary btn-sm', recarga)),
      w ? null : h('p', { class: 'banner banner-info', text: 'Dados financeiros indisponíveis no momento.' }),
      h('div', { class: 'm-stat-grid' }, figure('Recebido', U.formatMoney(f.totalRecebido), 'green'), figure('30 dias', U.formatMoney(f.recebido30d), 'blue'),
        figure('Inadimplência', U.formatMoney(f.totalInadimplente), 'red'), figure('Novos / mês', U.formatInt(f.novosClientesMes), 'amber')),
      card([h('div', { class: 'm-card-head' }, h('strong', { text: 'Recargas pendentes' })), pendentes.length ? pendentes.map((p) => h('div', { class: 'list-row recarga-row', 'data-id': p.id },
        h('div', null, h('strong', { text: p.revenda }), h('small', { class: 'muted', text: ' ' + U.formatInt(p.creditos) + ' créditos · ' + U.formatMoney(p.valor_brl) })),
        h('div', { class: 'm-actions' }, btn('Aprovar', 'btn-act btn-green recarga-aprovar', () => F.aprovarRecarga(p, redraw)),
          btn('Cancelar', 'btn-act btn-danger recarga-cancelar', () => F.cancelarRecarga(p, redraw)))))
        : empty('Nenhuma recarga pendente')]),
      card([h('div', { class: 'm-card-head' }, h('strong', { text: 'Pedidos da loja pendentes' })), vendas.length ? vendas.map((o) => h('div', { class: 'list-row loja-row', 'data-id': o.id },
        h('div', null, h('strong', { text: F.lojaCliente(o) }), h('small', { class: 'muted', text: ' ' + (o.usuario ? o.usuario + ' · ' : '') + F.lojaItem(o) + ' · ' + U.formatMoney(o.valor_brl) })),
        btn('Confirmar pagamento', 'btn-act btn-green loja-confirmar', () => F.confirmarPagamentoLoja(o, redraw))))
        : empty('Nenhum pedido da loja pendente')]),
      card([h('div', { class: 'm-card-head' }, h('strong', { text: 'Inadimplentes' })), ins.length ? ins.map((i) => h('div', { class: 'list-row' },
        h('div', null, h('strong', { text: i.cliente_nome }), h('small', { class: 'muted', text: ' ' + (i.plano || '') })), h('span', { class: 'text-red', text: (i.dias_atraso || 0) + 'd' })))
        : empty('Nenhum inadimplente')]),
      card([h('div', { class: 'm-card-head' }, h('strong', { text: 'Últimos pagamentos' })), pags.length ? pags.map((p) => h('div', { class: 'list-row' },
        h('span', { text: p.dono_nome || p.cliente_nome || 'Direto' }), h('strong', { text: U.formatMoney(p.valor_brl) }))) : empty('Nenhum pagamento')])]);
  }
  async function recarga() {
    await loadRevendas();
    F.recargaDialog(st.revendas.filter((r) => r.ativo !== false), false, () => afterChange('revendas'));
  }

  // ---------- Mais and its sheets ----------
  function drawMais() {
    const s = Store.get('stats') || {};
    const meta = Store.get('meta') || {};
    const desktopOnly = (name) => () => Modal.alert({ title: name, message: 'Este módulo está disponível no painel desktop.' });
    const groups = [
      ['Gerenciamento', [['Tema do Painel', '◐', themeSheet], ['Máquinas', '▤', desktopOnly('Máquinas')]]],
      ['Planos e Pagamentos', [['Planos VPN', '◆', plansSheet], ['Pacotes', '¢', packagesSheet], ['Gateway PIX', '⇄', gatewaySheet],
        ['Pagamentos', '$', () => { show('m-financeiro'); drawScreen('m-financeiro'); }]]],
      ['Marketing', [['Landing Page', '◎', landingSheet], ['Representantes', '☺', () => { show('m-representantes'); drawScreen('m-representantes'); }]]],
      ['Sistema', [['Migração', '⇪', migrationSheet], ['Logs', '≡', desktopOnly('Logs')], ['CheckUser', '✓', checkUserSheet], ['Backup', '⛁', desktopOnly('Backup')],
        ['Sair', '⎋', AdminShell.logout]]],
    ];
    U.fill(U.$('#m-mais'), [
      h('div', { class: 'm-profile' }, U.avatar(adminName(), 'avatar-lg'), h('div', null, h('strong', { text: adminName() }), h('small', { class: 'muted', text: 'Administrador' })),
        h('div', { class: 'm-profile-facts' }, kv('Usuários', U.formatInt(s.totalUsuarios)), kv('Ao vivo', U.formatInt(U.countSessions(sessoes()))),
          kv('Revendas', U.formatInt(s.revendedores)), kv('Uptime', meta.uptime || '—'))),
      groups.map((g) => h('div', { class: 'm-menu-group' }, h('p', { class: 'm-menu-title', text: g[0] }),
        g[1].map((e) => h('button', { type: 'button', class: 'menu-item', onclick: e[2] }, h('span', { class: 'menu-ico', text: e[1] }), h('span', { text: e[0] }), h('span', { class: 'menu-go', text: '›' }))))),
      card([kv('Versão', meta.versao || '—'), kv('Sistema', meta.os || '—'), kv('Bind', meta.bind || '—'), kv('Uptime', meta.uptime || '—')], 'm-facts'),
    ]);
  }
  const THEME_SHEET = [['quenlo-dawn', 'Light', 'claro e limpo'], ['bexa', 'Dark', 'escuro neutro'], ['morrabel-dusk', 'Morrabel Dusk', 'lilás noturno'],
    ['zintor-tansy', 'Zintor Tansy', 'preto e amarelo'], ['halvost-loam', 'Halvost Loam', 'preto e verde'], ['kalimor', 'Kalimor', 'violeta profundo'],
    ['tarvish-bay', 'Tarvish Bay', 'azul oceano']];
  function themeSheet() {
    let chosen = document.documentElement.getAttribute('data-theme');
    const list = h('div', { class: 'theme-list' });
    const draw = () => U.fill(list, THEME_SHEET.map((t) => h('button', { type: 'button', class: 'theme-option' + (t[0] === chosen ? ' active' : ''),
      onclick: () => { chosen = t[0]; draw(); } }, h('strong', { text: t[1] }), h('small', { class: 'muted', text: t[2] }))));
    draw();
    Modal.form({ title: 'Tema do Painel', body: list, confirmText: 'Aplicar tema', onConfirm: () => {
      try { localStorage.setItem('vpn-theme', chosen); } catch (e) { /* private mode */ }
      if (window.setTheme) window.setTheme(chosen);
    } });
  }
  async function plansSheet() {
    await F.loadPlanos();
    const planos = AdminDesktop.state.planos;
    const m = sheet('Planos VPN', [btn('+ Novo plano', 'btn-primary btn-block', () => { m.close(); F.formPlano(null); }),
      planos.length ? planos.map((p) => h('div', { class: 'list-row' }, h('div', null, h('strong', { text: p.nome }),
        h('small', { class: 'muted', text: ' ' + (Number(p.preco_brl) > 0 ? U.formatMoney(p.preco_brl) : 'Grátis') + ' · ' + p.maximo_dias + 'd' })),
        h('div', { class: 'row-actions' }, btn('Editar', 'btn-act btn-blue', () => { m.close(); F.formPlano(p); }),
          btn('✕', 'btn-icon btn-danger-icon', () => { m.close(); F.excluirPlano(p); })))) : empty('Nenhum plano')]);
  }
  async function packagesSheet() {
    await F.loadPacotes();
    const pacotes = AdminDesktop.state.pacotes;
    const m = sheet('Pacotes', [btn('+ Novo pacote', 'btn-primary btn-block', () => { m.close(); F.formPacote(null); }),
      pacotes.length ? pacotes.map((p) => h('div', { class: 'list-row' }, h('div', null, h('strong', { text: p.nome }),
        h('small', { class: 'muted', text: ' ' + U.formatMoney(p.preco_brl) + ' · ' + U.formatInt(p.creditos) + ' créditos' }), p.ativo === false ? U.chip('Inativo', 'muted') : null),
        h('div', { class: 'row-actions' }, btn('Editar', 'btn-act btn-blue', () => { m.close(); F.formPacote(p); }),
          btn('✕', 'btn-icon btn-danger-icon', () => { m.close(); F.excluirPacote(p); })))) : empty('Nenhum pacote')]);
  }
  function gatewaySheet() {
    const { v, gw } = F.gatewaySettings();
    const sel = U.select('pix_gateway', [['proprio', 'PIX Próprio'], ['mercadopago', 'MercadoPago'], ['efibank', 'EFI Bank']], gw);
    const panes = {
      proprio: h('div', null, U.field('Chave PIX', U.input('pix_chave', { value: v('pix_chave') })), U.field('Nome do recebedor', U.input('pix_nome_recebedor', { value: v('pix_nome_recebedor') })),
        U.field('Cidade', U.input('pix_cidade', { value: v('pix_cidade') }))),
      mercadopago: h('div', null, U.field('Access token', U.input('mp_access_token', { type: 'password', value: v('mp_access_token') }))),
      efibank: h('div', null, U.field('Client ID', U.input('efi_client_id', { value: v('efi_client_id') })),
        U.field('Client secret', U.input('efi_client_secret', { type: 'password', value: v('efi_client_secret') })), U.field('Chave PIX EFI', U.input('efi_pix_chave', { value: v('efi_pix_chave') }))),
    };
    const sync = () => Object.keys(panes).forEach((k) => { panes[k].hidden = k !== sel.value; });
    sel.addEventListener('change', sync);
    sync();
    const keys = { proprio: ['pix_chave', 'pix_nome_recebedor', 'pix_cidade'], mercadopago: ['mp_access_token'], efibank: ['efi_client_id', 'efi_client_secret', 'efi_pix_chave'] };
    Modal.form({ title: 'Gateway PIX', confirmText: 'Salvar', body: [U.field('Gateway', sel), U.field('Endereço base', U.input('app_base_url', { value: v('app_base_url') })),
      panes.proprio, panes.mercadopago, panes.efibank],
    onConfirm: (b, close, button) => {
      const body = { pix_gateway: sel.value, app_base_url: U.val(b, 'app_base_url') };
      keys[sel.value].forEach((k) => { body[k] = U.val(b, k); });
      U.run(button, () => API.salvarConfiguracoes(body), close, 'Salvando...').then((r) => {
        if (!r.ok) return;
        if (!avisosGateway(r.value, 'Gateway salvo')) Modal.toast((r.value && r.value.message) || 'Gateway salvo', 'success');
        F.readConfiguracoes();
      });
    } });
  }
  // A save whose answer says what the PIX code leaves cut is followed by a
  // dialog that lists it, in place of the success toast (which would cover
  // the sheet); false when nothing was cut.
  function avisosGateway(answer, title) {
    const banner = F.avisosGateway(answer);
    if (banner) Modal.alert({ title: title, message: '', detail: banner, variant: 'warn' });
    return !!banner;
  }
  function landingSheet() {
    const on = U.cfg(Store.get('configuracoes'), 'landing_page_ativa') === 'true';
    Modal.form({ title: 'Landing Page', confirmText: on ? 'Desativar' : 'Ativar',
      body: [kv('Situação', on ? 'Ativa' : 'Desativada'), h('p', { class: 'muted', text: 'A landing page mostra a loja pública na raiz do site.' })],
      onConfirm: (b, close, button) => {
        U.run(button, () => API.salvarConfiguracoes({ landing_page_ativa: on ? 'false' : 'true' }), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Landing page atualizada', 'success'); F.readConfiguracoes(); }
        });
      } });
  }
  function migrationSheet() {
    const out = h('div', null, empty('Carregando...'));
    const status = () => API.statusMigracao().then((s) => {
      U.fill(out, [s && s.running ? h('p', { class: 'banner banner-info', text: 'Migração em andamento...' }) : null,
        s && s.last_result ? F.migResult(s.last_result) : empty('Nenhuma migração executada.')]);
      return s;
    }, (e) => { U.fill(out, empty('Migração indisponível: ' + U.errText(e))); return null; });
    const poll = () => {
      clearInterval(st.migTimer);
      st.migTimer = setInterval(async () => { const s = await status(); if (!s || !s.running || !out.isConnected) clearInterval(st.migTimer); }, MIGRATION_POLL_MS);
    };
    Modal.form({ title: 'Migração', confirmText: 'Iniciar migração', body: out, onConfirm: (b, close, button) => {
      U.run(button, () => API.executarMigracaoAsync(), null, 'Iniciando...').then((r) => {
        if (r.ok) { Modal.toast((r.value && r.value.mensagem) || 'Migração iniciada', 'success'); status(); poll(); }
      });
    } });
    status().then((s) => { if (s && s.running) poll(); });
  }
  async function checkUserSheet() {
    let s;
    try { s = await API.checkUserStatus(); } catch (e) { Modal.toast(U.errText(e), 'danger'); return; }
    const ativo = !!(s && s.ativo);
    const porta = (s && s.porta) || 5555;
    Modal.form({ title: 'CheckUser', confirmText: ativo ? 'Parar' : 'Iniciar', variant: ativo ? 'danger' : 'info',
      body: [kv('Status', ativo ? 'Ativo na porta ' + porta : 'Parado'),
        ativo ? null : U.field('Porta', U.input('porta', { type: 'number', min: 1, max: 65535, value: String(porta) }))],
      onConfirm: (b, close, button) => {
        if (ativo) {
          U.run(button, () => API.checkUserStop(), close, 'Parando...').then((r) => { if (r.ok) Modal.toast((r.value && r.value.message) || 'CheckUser parado', 'success'); });
          return;
        }
        const p = U.num(U.val(b, 'porta'), 5555);
        if (!Number.isInteger(p) || p < 1 || p > 65535) return U.warn('Porta entre 1 e 65535');
        U.run(button, () => API.checkUserStart(p), close, 'Iniciando...').then((r) => { if (r.ok) Modal.toast((r.value && r.value.message) || 'CheckUser iniciado', 'success'); });
      } });
  }
  const SHEET_DEFAULTS = { sistema_nome: 'Tunnel Desk', pix_gateway: 'proprio', pix_taxa_sistema: '0' };
  async function settingsSheet() {
    const cfg = Store.get('configuracoes');
    const v = (k, d) => U.cfg(cfg, k, d);
    let vpn = null;
    try { vpn = await API.getVPNConfig(); } catch (e) { vpn = null; }
    const c = vpn || {};
    const n = (name, value, props) => U.input(name, Object.assign({ type: 'number', value: value === undefined || value === null ? '' : String(value) }, props || {}));
    const modes = [['auto', 'Automático'], ['ultra', 'Ultra'], ['parallel', 'Parallel'], ['kernel', 'Kernel'], ['performance', 'Performance'], ['portable', 'Portátil']];
    const sec = (t) => h('h4', { class: 'form-section', text: t });
    const body = [
      sec('Sistema'), U.field('Nome do sistema', U.input('sistema_nome', { value: v('sistema_nome', SHEET_DEFAULTS.sistema_nome) })),
      sec('Gateway PIX'), U.field('Gateway', U.select('pix_gateway', [['efibank', 'EFI Bank'], ['mercadopago', 'MercadoPago'], ['proprio', 'Próprio']], v('pix_gateway', SHEET_DEFAULTS.pix_gateway))),
      U.field('Chave PIX', U.input('pix_chave', { value: v('pix_chave') })), U.field('Nome do recebedor', U.input('pix_nome_recebedor', { value: v('pix_nome_recebedor') })),
      F.taxaField(v),
      sec('VPN'), U.field('Linha de status', U.input('status_line', { value: c.status_line || '' })),
      U.field('Endereço de escuta', U.input('bind_addr', { value: c.bind_addr || '' })), U.field('Portas proxy', U.input('proxy_ports', { value: (c.proxy_ports || []).join(', ') })),
      sec('SSH'), h('div', { class: 'form-row' }, U.field('Host', U.input('ssh_host', { value: c.ssh_host || '' })), U.field('Porta', n('ssh_port', c.ssh_port, { min: 1, max: 65535 }))),
      sec('UDP Gateway'), U.field('Endereço', U.input('udpgw_addr', { value: c.udpgw_addr || '' })), U.field('Portas', U.input('udpgw_ports', { value: (c.udpgw_ports || []).join(', ') })),
      U.field('Modo', U.select('udpgw_mode', modes, c.udpgw_mode || 'auto')),
      h('div', { class: 'form-row' }, U.field('Máx. clientes', n('udpgw_max_clients', c.udpgw_max_clients, { min: 1, max: 9999 })), U.field('Máx. conexões', n('udpgw_max_conns', c.udpgw_max_conns, { min: 1, max: 9999 }))),
      h('div', { class: 'form-row' }, U.field('Timeout (s)', n('udpgw_timeout', c.udpgw_timeout, { min: 1, max: 300 })), U.field('DNS', U.input('udpgw_dns', { value: c.udpgw_dns || '' }))),
      U.field('Buffer (bytes)', n('udpgw_buffer', c.udpgw_buffer, { min: 1024, max: 104857600 })),
      h('div', { class: 'form-row' }, U.check('stunnel_enabled', 'TLS ativo', !!c.stunnel_enabled), U.field('Porta TLS', n('stunnel_port', c.stunnel_port, { min: 1, max: 65535 }))),
      sec('Servidor'), U.field('Webhook de notificação', U.input('notif_webhook_url', { value: v('notif_webhook_url') })),
      sec('Segurança'), U.field('Senha atual', U.input('senha_atual', { type: 'password' })),
      U.field('Nova senha', U.input('nova_senha', { type: 'password' }), 'em branco mantém a atual; mínimo ' + PanelKit.SENHA_MINIMA.admin + ' caracteres'),
      U.field('Confirmar nova senha', U.input('confirmar', { type: 'password' })),
      btn('Sair do painel', 'btn-danger btn-block', AdminShell.logout),
    ];
    Modal.form({ title: 'Configurações', confirmText: 'Salvar', body: body, onConfirm: async (b, close, button) => {
      const nova = U.val(b, 'nova_senha');
      // Every check before anything is sent: a refused password never follows a saved setting.
      if (nova) {
        if (nova.length < PanelKit.SENHA_MINIMA.admin) return U.warn('A nova senha precisa ter no mínimo ' + PanelKit.SENHA_MINIMA.admin + ' caracteres');
        if (nova !== U.val(b, 'confirmar')) return U.warn('A confirmação não confere');
        if (!U.val(b, 'senha_atual')) return U.warn('Informe a senha atual');
      }
      const taxa = F.taxaSistema(b);
      if (taxa.refused) return U.warn(taxa.refused);
      let vpnBody = null;
      if (U.val(b, 'bind_addr') || U.val(b, 'ssh_host') || U.val(b, 'udpgw_addr')) {
        vpnBody = F.vpnBody(b, U.val(b, 'udpgw_mode'));
        if (typeof vpnBody === 'string') return U.warn(vpnBody);
        // Sent only when a field differs from what the server gave.
        if (vpn && Object.keys(vpnBody).every((k) => JSON.stringify(vpnBody[k]) === JSON.stringify(vpn[k]))) vpnBody = null;
      }
      const cfgBody = { sistema_nome: U.val(b, 'sistema_nome'), pix_gateway: U.val(b, 'pix_gateway'), pix_chave: U.val(b, 'pix_chave'),
        pix_nome_recebedor: U.val(b, 'pix_nome_recebedor'), pix_taxa_sistema: taxa.text };
      if (U.val(b, 'notif_webhook_url')) cfgBody.notif_webhook_url = U.val(b, 'notif_webhook_url');
      // Unchanged settings are not written again.
      if (cfg) Object.keys(cfgBody).forEach((k) => { if (cfgBody[k] === U.cfg(cfg, k, SHEET_DEFAULTS[k] || '')) delete cfgBody[k]; });
      // The password change ends this session, so nothing can follow it, and the
      // VPN file cannot share its all-or-nothing write with the settings.
      if (nova && vpnBody) return U.warn('Salve a VPN antes de trocar a senha');
      // The password travels with the settings: a wrong current password saves nothing.
      if (nova) Object.assign(cfgBody, { senha_atual: U.val(b, 'senha_atual'), nova_senha: nova });
      const restore = U.btnLoading(button, 'Salvando...');
      let saved = null;
      try {
        if (Object.keys(cfgBody).length) saved = await API.salvarConfiguracoes(cfgBody);
        if (vpnBody) await API.saveVPNConfig(vpnBody);
      } catch (e) {
        restore();
        Modal.toast(U.errText(e), 'danger');
        return;
      }
      restore();
      close();
      if (!avisosGateway(saved, 'Configurações salvas')) Modal.toast('Configurações salvas', 'success');
      await F.readConfiguracoes();
      Store.refresh();
      if (nova) setTimeout(PanelKit.toLogin, 2500);
    } });
  }

  // ---------- redraws and polling ----------
  function drawScreen(id) {
    switch (id) {
      case 'm-home': drawHome(); break;
      case 'm-sessoes': drawSessoes(); break;
      case 'm-clientes': drawClientes(); break;
      case 'm-revendas': drawRevendas(); break;
      case 'm-representantes': drawRepresentantes(); break;
      case 'm-financeiro': drawFinanceiro(); break;
      case 'm-mais': drawMais(); break;
      default: break;
    }
  }
  async function afterChange(kind) {
    if (kind === 'clientes') await loadClientes();
    if (kind === 'revendas') await loadRevendas();
    if (kind === 'representantes') await loadRepresentantes();
    drawScreen(st.screen);
  }
  async function poll() {
    await F.readSessoes();
    await Store.refresh();
    U.setLive(U.countSessions(sessoes()));
    // Screens holding a search field are not redrawn under the user's typing.
    if (st.screen === 'm-home' || st.screen === 'm-sessoes' || st.screen === 'm-mais') drawScreen(st.screen);
  }
  async function init() {
    F = AdminDesktop.forms;
    AdminDesktop.hooks.changed = (kind) => { afterChange(kind); };
    pin();
    window.addEventListener('resize', pin);
    wire();
    if (window.setTheme) {
      let t = null;
      try { t = localStorage.getItem('vpn-theme') || localStorage.getItem('vpn-admin-theme'); } catch (e) { t = null; }
      if (t) window.setTheme(t);
    }
    const av = U.$('#m-avatar');
    av.textContent = (Array.from(adminName())[0] || 'A').toUpperCase();
    av.className = 'avatar m-avatar ' + U.avatarClass(adminName());
    await F.readSessoes();
    st.revendas = U.lista(Store.get('revendas'));
    st.representantes = U.lista(Store.get('representantes'));
    await Promise.all([F.readConfiguracoes(), API.getCarteira().then((w) => Store.set('financeiro', w), () => {}), loadClientes(), loadRevendas(), loadRepresentantes()]);
    ['m-home', 'm-sessoes', 'm-clientes', 'm-revendas', 'm-representantes', 'm-mais'].forEach(drawScreen);
    drawFinanceiro();
    setInterval(poll, POLL_MS);
    setInterval(() => U.$$('.mobile-shell .sess-timer, .modal .sess-timer').forEach(tickOne), TICK_MS);
    pin();
    document.documentElement.dataset.ready = 'mobile';
  }

  window.AdminMobile = { init: init, state: st };
})();
