// Reseller page, shared part: Utils, Store, Modal and syncOnline.
'use strict';

const RevendaKit = PanelKit.create({ gradients: 6, toastMs: 2800, countMs: 700, ease: 'quad', debounceMs: 280, timer: 'sm' });
const Utils = RevendaKit.Utils;
const Modal = RevendaKit.Modal;
const h = PanelKit.h;
const Store = PanelStore('/api/revenda/dashboard', RevendaKit.request);
const REVENDA_KEYS = ['stats', 'clientes', 'planos', 'representantes', 'transacoes', 'sessoes', 'calculado_em',
  'creditos', 'trafico24h', 'meta', 'landing', 'config', 'topReps', 'topRevendedores'];
Store.refreshAll = function () { return Store.refresh(REVENDA_KEYS); };

// The live session count into every live "online" element and the sidebar badge.
function syncOnline(count) {
  document.querySelectorAll('[data-live="online"]').forEach(function (el) { el.textContent = Utils.fmtInt(count); });
}

function profileName() {
  const m = Store.get('meta') || Store.get('usuario');
  return (m && typeof m === 'object' && (Utils.text(m.usuario) || Utils.text(m.nome))) || 'Revenda';
}

// The client-creation dialog of both shells: one set of fields (e-mail, plan,
// 1 to 365 days, connections under the ceiling) and a live cost line; the
// phone words its labels and refusals more briefly. o: {mobile, credit(),
// intro(balance) (the boxes above the fields), after(), fail(error, restore)}.
async function revendaClientDialog(o) {
  const U = Utils, S = PanelScreens, m = !!o.mobile;
  const list = await S.plans(U, Store, API.listarPlanos);
  const c0 = o.credit();
  const max = c0.limite > 0 ? c0.limite : 9999;
  const cost = h('div.cost-line');
  function showCost(n) {
    const saldo = o.credit().saldo;
    if (m) { U.fill(cost, ['Custo: ' + n + ' crédito(s)', n > saldo ? h('span.bad', ' — saldo insuficiente') : null]); return; }
    n = Math.max(0, n);
    U.fill(cost, [h('span', 'Custo estimado: '), h('strong', U.fmtInt(n) + ' crédito(s)'), ' ', n <= saldo ? h('span.ok', 'Saldo suficiente') : h('span.bad', '⚠ Saldo insuficiente')]);
  }
  return S.newClient(RevendaKit, API.criarCliente, {
    intro: o.intro(c0),
    fields: {
      nome: m ? 'Nome' : 'Nome completo',
      usuario: { label: 'Login', attrs: m ? { placeholder: 'sem espaços', autocomplete: 'off' } : { autocomplete: 'off' } },
      senha: { label: 'Senha', attrs: m ? { placeholder: 'mín. ' + PanelKit.SENHA_MINIMA.cliente + ' chars', autocomplete: 'new-password' } : { autocomplete: 'new-password' } },
      email: 'E-mail (opcional)',
      plano: { label: 'Plano', select: S.planSelect(U, list, m ? 'sem plano' : 'sem plano (conta sem assinatura)', m) },
      dias: S.daysField('Dias', S.STRICT_DAYS),
      conexoes: S.connField(max),
    },
    outro: cost,
    onConnections: showCost,
    texts: { nome: m ? 'Informe o nome.' : 'Informe o nome completo.', usuario: 'Informe o login.', espacos: m ? 'Login sem espaços.' : 'Login não pode conter espaços.', senha: 'Senha mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' caracteres.' },
    credit: o.credit,
    overCap: function (lim, n) {
      return m ? 'Cap de segurança: máx. ' + lim + ' conexões por operação (pedido: ' + n + ').'
        : 'Teto de segurança excedido: máximo ' + lim + ' conexões por operação (solicitado: ' + n + ').';
    },
    overBalance: function (saldo, n) {
      return m ? 'Saldo insuficiente: necessário ' + n + ', disponível ' + saldo + '.'
        : 'Saldo insuficiente: custo estimado ' + n + ' crédito(s), saldo disponível ' + saldo + '.';
    },
    after: o.after,
    fail: o.fail,
    ok: m ? 'Criar' : 'Criar cliente',
  });
}
