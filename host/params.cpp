/*
 * Keeps an effect instance's parameter store and the callbacks the effect uses to read it.
 * AddParam appends a definition, its current value, an empty animation slot and a point-at-default
 * flag, keeping these four vectors index-aligned. ValueAt builds what the effect is handed: point
 * defaults scaled to the layer size, the animation applied at the instance time, points scaled to
 * the current downsample, and layer parameters filled from the held images. MakeList and TakeOver
 * copy values to and from a list given to the effect, while check-out and check-in keep a map of
 * outstanding records, a call log and injectable faults.
 */
#include "host/instance_impl.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace prismatte::host {

namespace {

// Splits popup names at each '|' and keeps empty items: "a||b" gives "a", "", "b"; "" gives one
// empty item; null gives none.
std::vector<std::string> SplitItems(const char* items)
{
    std::vector<std::string> out;
    if (!items)
        return out;
    std::string all(items);
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = all.find('|', start);
        out.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

} // namespace

PF_ParamDef Instance::Impl::ValueAt(int index) const
{
    std::size_t i = static_cast<std::size_t>(index);
    PF_ParamDef v = values[i];
    if (v.param_type == PF_Param_POINT && pointAtDefault[i]) {
        // A point at its default is the percentage of the layer's size.
        double w = inputFull ? inputFull->width() : 0, h = inputFull ? inputFull->height() : 0;
        // Defaults are percentages of the full layer: an x default of 50 on a 1920-px layer gives
        // lround(50 * 1920 / 100) = 960. With no input image, the point is 0.
        v.u.td.x_value = static_cast<PF_Fixed>(std::lround(v.u.td.x_dephault * w / 100.0));
        v.u.td.y_value = static_cast<PF_Fixed>(std::lround(v.u.td.y_dephault * h / 100.0));
    }
    // The animation is called with the time in seconds, current_time / time_scale, where a zero
    // scale counts as 1, and with the value.
    if (animations[i])
        animations[i](static_cast<double>(in.current_time) / static_cast<double>(in.time_scale ? in.time_scale : 1),
                      v);
    if (v.param_type == PF_Param_POINT) {
        // Stored in full-resolution layer px; handed at the current resolution.
        v.u.td.x_value = static_cast<PF_Fixed>(std::lround(v.u.td.x_value * Ratio(in.downsample_x)));
        v.u.td.y_value = static_cast<PF_Fixed>(std::lround(v.u.td.y_value * Ratio(in.downsample_y)));
    }
    if (v.param_type == PF_Param_LAYER) {
        // Parameter 0 is the input layer, and every other layer parameter is served from the map
        // layer.
        bool isInput = index == 0;
        const Image& layer = isInput ? inputLayer : mapLayer;
        bool have = isInput ? haveInputLayer : haveMapLayer;
        A_long dephault = v.u.ld.dephault;
        // The whole layer record is zeroed except its default, so without a held image the effect
        // sees a layer whose data is null.
        std::memset(&v.u.ld, 0, sizeof v.u.ld);
        v.u.ld.dephault = dephault;
        if (have)
            v.u.ld.ld = layer.def();
    }
    // Flags are cleared on the way out, so TakeOver only acts on flags the effect set itself.
    v.uu.change_flags = 0;
    return v;
}

void Instance::Impl::MakeList(List& l) const
{
    l.defs.clear();
    for (std::size_t i = 0; i < values.size(); ++i)
        l.defs.push_back(ValueAt(static_cast<int>(i)));
    // The pointers are taken only after defs is complete, so no later push_back can move the
    // records they point at.
    for (PF_ParamDef& d : l.defs)
        l.ptrs.push_back(&d);
}

void Instance::Impl::TakeOver(const List& l)
{
    // Only entries the effect marked CHANGED_VALUE are copied back, up to the shorter of the two
    // lengths.
    for (std::size_t i = 0; i < l.defs.size() && i < values.size(); ++i) {
        if (!(l.defs[i].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE))
            continue;
        values[i].u = l.defs[i].u;
        if (values[i].param_type == PF_Param_POINT) {
            // This undoes ValueAt's scaling: a point set at the current resolution is stored in
            // full-resolution px and stops following its layer-size default.
            values[i].u.td.x_value =
                static_cast<PF_Fixed>(std::lround(values[i].u.td.x_value / Ratio(in.downsample_x)));
            values[i].u.td.y_value =
                static_cast<PF_Fixed>(std::lround(values[i].u.td.y_value / Ratio(in.downsample_y)));
            pointAtDefault[i] = false;
        }
    }
}

PF_Err Instance::Impl::CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                                     A_u_long time_scale, PF_ParamDef* param)
{
    Impl* self = From(ref);
    // Every request is logged, including ones that then fail or throw.
    self->log.paramCheckouts.push_back(index);
    // Injected faults come first: the chosen index throws throwInt when it is nonzero, otherwise a
    // runtime_error.
    if (index == self->faults.throwAtCheckoutParam) {
        if (self->faults.throwInt)
            throw self->faults.throwInt;
        throw std::runtime_error("host failure");
    }
    if (index == self->faults.checkoutParamIndex && self->faults.checkoutParamError)
        return self->faults.checkoutParamError;
    if (index < 0 || static_cast<std::size_t>(index) >= self->values.size())
        return PF_Err_INVALID_INDEX;
    // The requested time stands in for the instance time only while ValueAt runs, then is put
    // back, so checking out at another time leaves the instance clock unchanged.
    A_long savedTime = self->in.current_time, savedStep = self->in.time_step;
    A_u_long savedScale = self->in.time_scale;
    self->in.current_time = what_time;
    self->in.time_step = time_step;
    self->in.time_scale = time_scale;
    *param = self->ValueAt(index);
    // Keyed by the record's address so CheckinParam can recover the index; checking out twice into
    // one record overwrites the earlier entry.
    self->outstanding[param] = index;
    self->in.current_time = savedTime;
    self->in.time_step = savedStep;
    self->in.time_scale = savedScale;
    return PF_Err_NONE;
}

PF_Err Instance::Impl::CheckinParam(PF_ProgPtr ref, PF_ParamDef* param)
{
    Impl* self = From(ref);
    // A record that was never checked out (the effect checks in also
    // after skipping a check-out) has no index.
    PF_ParamIndex index = -1;
    auto it = self->outstanding.find(param);
    if (it != self->outstanding.end()) {
        index = it->second;
        self->outstanding.erase(it);
    }
    self->log.paramCheckins.push_back(index);
    // A negative checkinParamIndex makes every check-in fail with the injected error; otherwise
    // only check-ins of that index fail.
    if (self->faults.checkinParamError &&
        (self->faults.checkinParamIndex < 0 || self->faults.checkinParamIndex == index))
        return self->faults.checkinParamError;
    return PF_Err_NONE;
}

PF_Err Instance::Impl::AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef* def)
{
    Impl* self = From(ref);
    // addCalls counts every call, failed ones too, so addParamFailAt picks the nth call counting
    // from 0.
    int n = self->addCalls++;
    if (n == self->faults.addParamFailAt)
        return self->faults.addParamError;
    // An index of -1 appends; any other index must equal the current count, so parameters can only
    // be added in order.
    if (!def || (index != -1 && static_cast<std::size_t>(index) != self->params.size()))
        return PF_Err_BAD_CALLBACK_PARAM;
    ParamInfo info;
    info.index = static_cast<int>(self->params.size());
    info.def = *def;
    if (def->param_type == PF_Param_POPUP)
        info.popupItems = SplitItems(def->u.pd.namesptr);
    self->params.push_back(info);
    // The value starts as a copy of the whole definition, so the definition's value fields are the
    // initial value.
    PF_ParamDef value = *def;
    value.uu.change_flags = 0;
    self->values.push_back(value);
    self->animations.emplace_back();
    // Only points start out following their layer-size default.
    self->pointAtDefault.push_back(def->param_type == PF_Param_POINT);
    return PF_Err_NONE;
}


int Instance::ParamCount() const { return static_cast<int>(impl_->params.size()); }
const std::vector<ParamInfo>& Instance::Params() const { return impl_->params; }

int Instance::FindParam(const std::string& name) const
{
    // The first match wins, and an empty name never matches, even a parameter with an empty name.
    for (const ParamInfo& p : impl_->params)
        if (!name.empty() && name == p.def.name)
            return p.index;
    return -1;
}

const PF_ParamDef& Instance::Value(int index) const
{
    if (index < 0 || index >= ParamCount())
        throw std::out_of_range("no parameter " + std::to_string(index));
    return impl_->values[static_cast<std::size_t>(index)];
}

void Instance::SetValue(int index, const PF_ParamDef& value)
{
    if (index < 0 || index >= ParamCount())
        throw std::out_of_range("no parameter " + std::to_string(index));
    // Only the value union is replaced, while type, flags and name stay from the definition. A
    // point set this way stops following its default.
    impl_->values[static_cast<std::size_t>(index)].u = value.u;
    impl_->pointAtDefault[static_cast<std::size_t>(index)] = false;
}

PF_Err Instance::ChangeValue(int index, const PF_ParamDef& value)
{
    SetValue(index, value);
    Impl& s = *impl_;
    // Only SUPERVISE parameters notify the effect. If the effect's out_flags then ask for
    // SEND_UPDATE_PARAMS_UI, a UI update follows, unless the first call failed.
    if (!(s.values[static_cast<std::size_t>(index)].flags & PF_ParamFlag_SUPERVISE))
        return PF_Err_NONE;
    PF_UserChangedParamExtra extra{index};
    PF_Err err = s.SendWithParams(PF_Cmd_USER_CHANGED_PARAM, &extra, nullptr);
    if (!err && (s.out.out_flags & PF_OutFlag_SEND_UPDATE_PARAMS_UI))
        err = s.SendWithParams(PF_Cmd_UPDATE_PARAMS_UI, nullptr, nullptr);
    return err;
}

void Instance::Animate(int index, ParamAnimation animation)
{
    if (index < 0 || index >= ParamCount())
        throw std::out_of_range("no parameter " + std::to_string(index));
    impl_->animations[static_cast<std::size_t>(index)] = std::move(animation);
}

PF_ParamDef Instance::ValueAtTime(int index) const
{
    if (index < 0 || index >= ParamCount())
        throw std::out_of_range("no parameter " + std::to_string(index));
    // PrepareLayers runs before ValueAt, which reads inputFull, the layer images and their
    // have-flags.
    impl_->PrepareLayers();
    return impl_->ValueAt(index);
}

} // namespace prismatte::host
