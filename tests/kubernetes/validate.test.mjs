// SPDX-License-Identifier: Apache-2.0
// The manifests of deploy/kubernetes checked against the Kubernetes API's
// schemas (kubernetes-models: types, required fields, enumerations and
// formats of every field), and against each other where the schemas cannot
// see: what the Service, the budget and the autoscaler select must be the
// Deployment's pods and ports. broken.yaml shows that a manifest with a
// fault is refused, and for the fault it has.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { parseAllDocuments } from "yaml";

const here = dirname(fileURLToPath(import.meta.url));
const manifests = join(here, "..", "..", "deploy", "kubernetes");

// Every YAML document of FILE as a plain object; a YAML error is a failure.
function documents(file) {
  return parseAllDocuments(readFileSync(file, "utf8"))
    .map((doc) => {
      if (doc.errors.length) throw new Error(`${file}: ${doc.errors[0].message}`);
      return doc.toJS();
    })
    .filter((object) => object !== null);
}

// The model class of an object's apiVersion and kind: core objects are under
// "v1", the others under their group and version.
async function modelOf(object) {
  const { apiVersion, kind } = object;
  assert.ok(typeof apiVersion === "string" && typeof kind === "string", "apiVersion and kind are needed");
  let module;
  try {
    module = await import(`kubernetes-models/${apiVersion}/${kind}`);
  } catch {
    throw new Error(`unknown apiVersion/kind ${apiVersion}/${kind}`);
  }
  return module[kind];
}

// Throws with the schema's complaint when OBJECT does not fit.
async function validate(object) {
  const Model = await modelOf(object);
  new Model(object).validate();
}

const files = readdirSync(manifests)
  .filter((name) => name.endsWith(".yaml"))
  .sort();
const byKind = {};
for (const name of files) {
  for (const object of documents(join(manifests, name))) {
    byKind[object.kind] = { ...object, file: name };
  }
}

test("every manifest fits the API's schema", async (t) => {
  for (const kind of ["Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler"]) {
    assert.ok(byKind[kind], `a ${kind} is there`);
  }
  for (const name of files) {
    for (const object of documents(join(manifests, name))) {
      await t.test(`${name}: ${object.kind} ${object.metadata?.name}`, () => validate(object));
    }
  }
});

test("Service, budget and autoscaler reach the Deployment's pods", () => {
  const deployment = byKind.Deployment;
  const pod = deployment.spec.template;
  const labels = pod.metadata.labels;
  const selects = (selector) => Object.entries(selector).every(([k, v]) => labels[k] === v);
  const container = pod.spec.containers.find((c) => c.name === "calc");
  const port = container.ports.find((p) => p.containerPort === 9001);
  assert.ok(port, "the container declares port 9001");

  assert.ok(selects(deployment.spec.selector.matchLabels), "the Deployment selects its own pods");
  assert.ok(selects(byKind.Service.spec.selector), "the Service selects the pods");
  const target = byKind.Service.spec.ports[0].targetPort;
  assert.ok(target === port.name || target === 9001, `Service targetPort ${target} is the pod's port`);
  assert.ok(selects(byKind.PodDisruptionBudget.spec.selector.matchLabels), "the budget selects the pods");
  const ref = byKind.HorizontalPodAutoscaler.spec.scaleTargetRef;
  assert.deepEqual([ref.kind, ref.name], ["Deployment", deployment.metadata.name]);
  assert.ok(container.resources.requests.cpu, "CPU utilisation needs a CPU request");

  for (const probe of [container.readinessProbe, container.livenessProbe]) {
    assert.ok(probe.httpGet.port === port.name || probe.httpGet.port === 9001, "probes ask the service's port");
    // The kubelet gives up on a probe after timeoutSeconds (1 s by default).
    assert.ok(probe.timeoutSeconds < probe.periodSeconds, "a probe ends before the next one starts");
  }
  // A pod goes out of the Service before the kubelet restarts it.
  const after = (p) => p.periodSeconds * p.failureThreshold;
  assert.ok(after(container.readinessProbe) < after(container.livenessProbe));
  // The stop signal comes after the pause, and both within the grace period.
  assert.ok(container.lifecycle.preStop.sleep.seconds < pod.spec.terminationGracePeriodSeconds);
});

// Each document of broken.yaml has one fault, named in metadata.name; the
// schema must refuse it, and for that fault (the path it names).
const faults = {
  "probe-timeout-as-text": "readinessProbe/timeoutSeconds must be integer",
  "container-without-name": "containers/0 must have required property name",
  "strategy-type-misspelt": "strategy/type must be equal to one of the allowed values",
  "port-protocol-not-tcp-udp-sctp": "protocol must be equal to one of the allowed values",
  "memory-limit-not-a-quantity": "limits/memory must match",
  "service-without-ports-list": "/ports must be array",
  "prestop-sleep-without-seconds": "preStop/sleep must have required property seconds",
};

test("each fault of broken.yaml is refused for what it is", async (t) => {
  const broken = documents(join(here, "broken.yaml"));
  assert.deepEqual(broken.map((o) => o.metadata.name).sort(), Object.keys(faults).sort());
  for (const object of broken) {
    await t.test(object.metadata.name, async () => {
      await assert.rejects(validate(object), (error) => {
        assert.ok(error.message.includes(faults[object.metadata.name]), error.message);
        return true;
      });
    });
  }
  await t.test("an unknown kind", async () => {
    await assert.rejects(validate({ apiVersion: "apps/v1", kind: "Deploymnet" }), /unknown apiVersion\/kind/);
  });
});
