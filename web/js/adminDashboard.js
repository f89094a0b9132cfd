// Shared layer of the admin page: data store, dialogs, formatting, boot and
// logout. Dialogs, formatting and requests are the pages' kit (panelKit.js)
// in the admin page's look. Every server text reaches the page as text.
'use strict';

(function () {
  // ---------- Utils and Modal: the pages' kit in the admin page's look ----------
  const Kit = PanelKit.create({ look: 'admin', gradients: 4, toastMs: 3200, countMs: 600, ease: 'cubic', debounceMs: 250,
    timer: 'compact', bytes: 'decimal' });
  const K = Kit.Utils;
  const Modal = Kit.Modal;
  // The admin screens' names for the kit's helpers.
  const Utils = Object.assign({}, K, {
    formatInt: K.fmtInt,
    animate: K.animateCount,
    lista: K.asList,
    num: K.readNum,
    avatar: function (name, extra) { return K.avatar(name, null, extra); },
  });

  Utils.assinaturaAtiva = function (o) {
    if (!o || o.status_assinatura !== 'ativo') return false;
    const exp = Date.parse(o.assinatura_expira_em || '');
    return isNaN(exp) ? Number(o.dias_restantes) > 0 : exp > Date.now();
  };
  Utils.badgeAssinatura = function (o) {
    const st = o && o.status_assinatura;
    if (!st) return Utils.chip('Sem assinatura', 'muted');
    if (st === 'ativo') {
      const d = Number(o.dias_restantes) || 0;
      if (d <= 3) return Utils.chip('Expira ' + d + 'd', 'warn');
      return Utils.chip(d + 'd restantes', 'green');
    }
    const names = { expirado: 'Expirado', bloqueado: 'Bloqueado', cancelado: 'Cancelado' };
    return Utils.chip(names[st] || String(st), 'red');
  };
  // Badges by a status word: [text, chip variant]; an unknown word as it is.
  function badge(table, fallback) {
    return function (st) {
      const v = table[st] || [String(st || fallback), 'muted'];
      return Utils.chip(v[0], v[1]);
    };
  }
  Utils.badgeCliente = badge({ ativo: ['Ativo', 'green'], expira2d: ['Expira 2d', 'warn'], inativo: ['Inativo', 'muted'],
    expirado: ['Expirado', 'red'] }, '—');
  Utils.badgePerfil = badge({ admin: ['Admin', 'purple'], revenda: ['Revenda', 'blue'], representante: ['Representante', 'orange'],
    cliente: ['Cliente', 'muted'] }, '');
  Utils.badgePedido = badge({ pendente: ['Pendente', 'warn'], pago: ['Pago', 'green'], expirado: ['Expirado', 'muted'],
    cancelado: ['Cancelado', 'red'] }, '');
  Utils.badgeInadimplente = badge({ aberto: ['Aberto', 'warn'], notificado: ['Notificado', 'blue'], bloqueado: ['Bloqueado', 'red'],
    resolvido: ['Resolvido', 'green'] }, '');

  // ---------- Store ----------
  const statKeys = ['totalUsuarios', 'clientesAtivos', 'clientesInativos', 'novosHoje', 'onlineAgora', 'offlineRecente',
    'revendedores', 'totalRevendas', 'revendasAtivas', 'clientesGerenciados', 'totalRepresentantes', 'creditosTotal',
    'pctSSH', 'pctV2Ray', 'pctUDP'];
  const statTexts = ['dlHoje', 'ulHoje', 'dlTotal', 'ulTotal', 'picoSessoes', 'horarioPico', 'trafegoTotal'];
  function defaults() {
    const stats = {};
    statKeys.forEach((k) => { stats[k] = 0; });
    statTexts.forEach((k) => { stats[k] = ''; });
    return {
      stats: stats, trafico24h: [], topRevendedores: [], sessoes: [], clientes: [], revendas: [], representantes: [],
      planos: [], inadimplentes: [], transacoes: [],
      saude: [
        { label: 'CPU', valor: 0, unidade: '%' }, { label: 'RAM', valor: 0, unidade: '%' },
        { label: 'Disco', valor: 0, unidade: '%' }, { label: 'Rede', valor: 0, unidade: '%', texto: 'Online' },
      ],
      meta: { versao: '', uptime: '', os: '', bind: '' },
      financeiro: { totalPagamentos: 0, totalRecebido: 0, recebido30d: 0, recebidoHoje: 0, totalInadimplente: 0,
        clientesInadimplentes: 0, novosClientesMes: 0 },
      sistema: { nome: 'Tunnel Desk', maxDiasPlano: 31, maxConexoesPadrao: 1, pixChave: '', pixNome: '', pixTaxa: 0,
        pixGateway: 'proprio' },
    };
  }
  const DEFAULTS = defaults();
  const data = {};
  const subs = {};
  const anySubs = [];
  const Store = {
    get(key) { return Object.prototype.hasOwnProperty.call(data, key) ? data[key] : DEFAULTS[key]; },
    set(key, value) {
      data[key] = value;
      (subs[key] || []).forEach((fn) => { try { fn(value, key); } catch (e) { console.error(e); } });
      anySubs.forEach((fn) => { try { fn(key, value); } catch (e) { console.error(e); } });
    },
    patch(key, part) { Store.set(key, Object.assign({}, Store.get(key) || {}, part)); },
    subscribe(key, fn) {
      if (typeof key === 'function') { anySubs.push(key); return; }
      (subs[key] = subs[key] || []).push(fn);
    },
    async load() {
      try {
        const obj = await Kit.request('GET', '/api/admin/dashboard');
        if (obj && typeof obj === 'object') Object.keys(obj).forEach((k) => Store.set(k, obj[k]));
      } catch (e) {
        console.warn('dashboard:', Utils.errText(e));
      }
      await Promise.all([
        API.saude().then((v) => { if (Array.isArray(v)) Store.set('saude', v); }).catch(() => {}),
        API.info().then((v) => { if (v && typeof v === 'object') Store.set('meta', v); }).catch(() => {}),
      ]);
    },
    async refresh(cb) { await Store.load(); if (cb) cb(); },
  };

  // Live counters and statistics marked in the document.
  Store.subscribe('stats', (stats) => {
    Utils.$$('[data-stat]').forEach((el) => {
      const v = stats ? stats[el.dataset.stat] : undefined;
      if (v === undefined || v === null) return;
      if (typeof v === 'number') Utils.animate(el, v); else el.textContent = String(v);
    });
  });
  Utils.setLive = function (count) {
    Utils.$$('[data-live="online"]').forEach((el) => Utils.animate(el, count));
    const st = Object.assign({}, Store.get('stats'));
    if (st.onlineAgora !== count) { st.onlineAgora = count; data.stats = st; }
  };

  // ---------- Logout ----------
  function logout() {
    Modal.confirm({
      title: 'Encerrar sessão', variant: 'danger', confirmText: 'Sair', cancelText: 'Cancelar',
      message: 'Deseja sair do painel administrativo? Será necessário fazer login novamente.',
      onConfirm: async () => {
        try { await fetch('/logout', { method: 'POST', credentials: 'same-origin' }); } catch (e) { /* ignored */ }
        PanelKit.toLogin();
      },
    });
  }

  // ---------- Boot ----------
  const MOBILE_MAX = 768;
  const isMobile = () => window.innerWidth <= MOBILE_MAX;
  let startedMobile = null;
  async function boot() {
    startedMobile = isMobile();
    document.documentElement.dataset.mode = startedMobile ? 'mobile' : 'desktop';
    await Store.load();
    const mod = startedMobile ? window.AdminMobile : window.AdminDesktop;
    if (mod && mod.init) mod.init();
    window.addEventListener('resize', () => {
      if (isMobile() !== startedMobile) window.location.reload();
    });
  }

  window.Utils = Utils;
  window.Modal = Modal;
  window.Store = Store;
  // Polling in either layout: session timers every second, the live sessions
  // and the store every 5 s, a running migration's status every 3 s.
  const timing = { POLL_MS: 5000, TICK_MS: 1000, MIGRATION_POLL_MS: 3000 };
  window.AdminShell = { logout: logout, isMobile: isMobile, MOBILE_MAX: MOBILE_MAX, kit: Kit, timing: timing };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else setTimeout(boot, 0);
})();
