// The conversation's header switches: plan mode of the session shown (`set_plan_mode`; the box also
// follows what the session's stream and notes say of the mode), the approval policy (`set_policy`;
// the choice shows the policy in force as `get_policy` reads it) and the stop of a running turn
// (`cancel_session`).
//
// Published as `SvChatHead` {create(ctx)}; ctx: {request(cmd, params), onError(e), sessionId()}.
// create answers {plan (the box), policy (the choice), stop (the button), nodes (in the header's
// order, after the title), readPolicy()}.
(function() {
'use strict';

var D = window.SvDom;
// The approval policies by their stored words, with what each means to the user.
var POLICIES = [
  ['never', '一律拒绝', '需要批准的调用一律拒绝'], ['on-request', '按需询问', '需要批准的调用逐个询问'],
  ['unless-trusted', '除只读外询问', '只读工具之外的调用都询问'],
  ['auto', '自动判断', '低风险的调用放行，其余拒绝'], ['full', '全部放行', '所有调用直接放行，不再询问']
];

function create(ctx) {
  var planBox = D.el('label', 'sv-plan', null, {title: '计划模式：只调研与规划，不改文件'});
  var plan = D.el('input', null, null, {type: 'checkbox', 'data-role': 'plan'});
  planBox.appendChild(plan);
  planBox.appendChild(D.el('span', null, '计划模式'));
  var policy = D.el(
      'select', 'sv-input sv-policy', null, {'data-role': 'policy', title: '工具调用的审批策略（全局）'});
  policy.appendChild(D.el('option', null, '审批策略…', {value: ''}));
  POLICIES.forEach(function(p) { policy.appendChild(D.el('option', null, p[1], {value: p[0], title: p[2]})); });
  var stop =
      D.el('button', 'sv-btn sv-danger', '停止', {type: 'button', 'data-role': 'stop', disabled: true});

  plan.addEventListener('change', function() {
    var want = plan.checked;
    ctx.request('set_plan_mode', {session_id: ctx.sessionId(), enabled: want})
        .then(
            function(d) { plan.checked = d ? d.plan_mode === true : want; },
            function(e) {
              plan.checked = !want;
              ctx.onError(e);
            });
  });

  // The global policy in force, as the agent last answered it ('' before the first answer): the
  // choice shows it, and a refused switch goes back to it.
  var inForce = '';
  // Counts the switches the agent took: a reading of the policy started before one answers the
  // policy as it was and is not shown. A refused switch changed nothing, so a reading across it
  // still is.
  var switches = 0;
  function showPolicy(word) {
    if (!word) return;
    inForce = word;
    policy.value = word;
  }
  // Read whenever a session is shown (the header with the choice is shown only then, after the
  // sign-in), so that a switch made from another page is seen the next time a session opens here.
  function readPolicy() {
    var at = switches;
    ctx.request('get_policy', {}).then(function(d) {
      if (at === switches) showPolicy(d && d.approval);
    }, function() {});
  }

  policy.addEventListener('change', function() {
    if (!policy.value) {
      policy.value = inForce;
      return;
    }
    ctx.request('set_policy', {approval: policy.value})
        .then(
            function(d) {
              switches++;
              showPolicy(d && d.approval);
            },
            function(e) {
              policy.value = inForce;
              ctx.onError(e);
            });
  });

  stop.addEventListener(
      'click', function() { ctx.request('cancel_session', {session_id: ctx.sessionId()}).catch(ctx.onError); });

  return {plan: plan, policy: policy, stop: stop, nodes: [planBox, policy, stop], readPolicy: readPolicy};
}

window.SvChatHead = {create: create};
})();
